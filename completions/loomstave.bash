# bash completion for loomstave(1)                           -*- shell-script -*-
#
# Completes the commands, the commands `help` takes, each command's options,
# and a directory as the container: a container is a directory
# (conventionally NAME.lsv). Each command takes one container, before or after
# its options; an option already given is not offered again, and the value
# of an option that takes one (a digest) is left to the user. `help` takes one
# command name and nothing after it. Needs nothing from the bash-completion
# package.

# Each command's options (-h/--help aside), and those that take a value.
_loomstave_options() {
    case $1 in
    log | migrate) echo "--json" ;;
    verify) echo "--json --all --expect-head --expect-prefix -q --quiet" ;;
    esac
}
_loomstave_valued() {
    case $1 in
    verify) echo "--expect-head --expect-prefix" ;;
    esac
}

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
    [[ " $commands " == *" $command "* ]] || return 0

    # Words between the command and the one being completed: the options
    # seen, whether `--` ended them, whether the last one waits for its value,
    # and how many operands there already are.
    local options valued
    options=$(_loomstave_options "$command")
    valued=$(_loomstave_valued "$command")
    local i word name operands=0 ended=0 value=0 given=" "
    for ((i = 2; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((value)); then
            value=0
        elif ((ended == 0)) && [[ $word == -- ]]; then
            ended=1
        elif ((ended == 0)) && [[ $word == -* ]]; then
            name=${word%%=*}
            # -h/--help prints help; an unknown option is a usage error
            [[ " $options " == *" $name "* ]] || return 0
            given+="$name "
            [[ $name == "$word" && " $valued " == *" $name "* ]] && value=1
        else
            ((operands++))
        fi
    done
    ((value)) && return 0 # a digest: nothing to offer
    # `help` takes one word; a container command takes its options before or
    # after its container, and `--` before it.
    [[ $command == help ]] && ((operands > 0)) && return 0
    if ((ended == 0)) && [[ $cur == -* ]]; then
        # Not offered again: an option given, its other spelling, and what
        # it cannot be used with (-q and --json).
        local offer=() option taken
        for option in $options; do
            case $option in
            -q | --quiet) taken="-q --quiet --json" ;;
            --json) taken="--json -q --quiet" ;;
            *) taken=$option ;;
            esac
            for name in $taken; do
                [[ $given == *" $name "* ]] && continue 2
            done
            offer+=("$option")
        done
        offer+=(-h --help)
        ((operands == 0)) && [[ $command != help ]] && offer+=(--)
        mapfile -t COMPREPLY < <(compgen -W "${offer[*]}" -- "$cur")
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
