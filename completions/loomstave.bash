# bash completion for loomstave(1)                           -*- shell-script -*-
#
# Completes the commands (log, verify, migrate, help), the commands `help`
# takes, -h/--help, and a directory as the container: a container is a
# directory (conventionally NAME.lsv). Each command takes one container, after
# which only -h/--help is offered; `help` takes one command name and nothing
# after it. Needs nothing from the bash-completion package.

_loomstave() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands="log verify migrate help"
    COMPREPLY=()

    # The command is the first word after the program; what follows it so far.
    local command=${COMP_WORDS[1]}
    if ((COMP_CWORD == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "-h --help" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        fi
        return 0
    fi

    # Words between the command and the one being completed: options seen,
    # whether `--` ended them, and how many operands there already are.
    local i word operands=0 ended=0
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((ended == 0)) && [[ $word == -- ]]; then
            ended=1
        elif ((ended == 0)) && [[ $word == -* ]]; then
            return 0 # -h/--help prints help; any other option is a usage error
        else
            ((operands++))
        fi
    done
    # `help` takes one word; a container command also takes -h/--help after
    # its container, and `--` before it.
    [[ $command == help ]] && ((operands > 0)) && return 0
    if ((ended == 0)) && [[ $cur == -* ]]; then
        local options="-h --help"
        ((operands == 0)) && [[ $command != help ]] && options+=" --"
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return 0
    fi
    ((operands == 0)) || return 0

    case $command in
    log | verify | migrate)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        ;;
    help)
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        ;;
    esac
    return 0
}

complete -F _loomstave loomstave
