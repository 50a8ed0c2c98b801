# bash completion for loomstave(1)                           -*- shell-script -*-
#
# Completes the commands, the commands `help` takes, each command's options,
# a directory as the container (a container is a directory, conventionally
# NAME.lsv) and, for `show`, `diff` and `render`, the revs after it: the
# keywords `latest` and `current` and the container's tag names. Options may
# come before or after the operands; one already given is not offered again,
# nor one it cannot be used with. Of the values options take, render's are
# offered (a file for -o, the formats, the revs for --from); the others are
# left to the user. `help` takes one command name and nothing after it. Needs
# nothing from the bash-completion package.

# Each command's options (-h/--help aside), those that take a value, and the
# pairs that exclude each other.
_loomstave_options() {
    case $1 in
    log) echo "--json --first --last --since --until --author --tag" ;;
    verify) echo "--json --all --expect-head --expect-prefix -q --quiet" ;;
    migrate) echo "--json" ;;
    show) echo "--raw --artwork" ;;
    diff) echo "--json --stat" ;;
    render) echo "-o --output --format --scale --diff --from" ;;
    esac
}
_loomstave_valued() {
    case $1 in
    log) echo "--first --last --since --until --author --tag" ;;
    verify) echo "--expect-head --expect-prefix" ;;
    show) echo "--artwork" ;;
    render) echo "-o --output --format --scale --from" ;;
    esac
}
# The options an option takes away: itself, its other spelling, and those it
# cannot be used with.
_loomstave_taken() {
    case $1 in
    -q | --quiet) echo "-q --quiet --json" ;;
    --json) [[ $2 == verify ]] && echo "--json -q --quiet" || echo "--json --stat" ;;
    --stat) echo "--stat --json" ;;
    --first | --last) echo "--first --last" ;;
    --raw | --artwork) echo "--raw --artwork" ;;
    -o | --output) echo "-o --output" ;;
    *) echo "$1" ;;
    esac
}
# The most operands a command takes: the container, then its revs.
_loomstave_most_operands() {
    case $1 in
    show | render) echo 2 ;;
    diff) echo 3 ;;
    help) echo 1 ;;
    *) echo 1 ;;
    esac
}

# The revs a container can be asked for by name: the keywords, and the tags
# its log shows (read only from a manifest small enough to list at once).
_loomstave_revs() {
    local container=$1 manifest=$1/manifest.jsonl
    printf "%s\n" latest current
    [[ -f $manifest ]] || return 0
    local size
    size=$(stat -c %s -- "$manifest" 2>/dev/null) || return 0
    ((size <= 4194304)) || return 0
    command loomstave log --json -- "$container" 2>/dev/null |
        grep -o '"tags":\[[^]]*\]' | sed -e 's/^"tags":\[//' -e 's/\]$//' | tr ',' '\n' |
        sed -e 's/^"//' -e 's/"$//' | grep -v '^$' | sort -u
}

_loomstave() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local commands="log verify migrate show diff render help"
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
    # and the operands so far.
    local options valued
    options=$(_loomstave_options "$command")
    valued=$(_loomstave_valued "$command")
    local i word name ended=0 value=0 given=" " operands=() pending=""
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
            [[ $name == "$word" && " $valued " == *" $name "* ]] && value=1 && pending=$name
        else
            operands+=("$word")
        fi
    done
    if ((value)); then
        case $pending in
        -o | --output)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        --format) mapfile -t COMPREPLY < <(compgen -W "svg png" -- "$cur") ;;
        --from)
            ((${#operands[@]} > 0)) || return 0
            local revs IFS=$'\n'
            revs=$(_loomstave_revs "${operands[0]}")
            mapfile -t COMPREPLY < <(compgen -W "$revs" -- "$cur")
            ;;
        esac
        return 0 # the others: a value of the user's own
    fi
    local most
    most=$(_loomstave_most_operands "$command")
    # Options go before or after the operands, once a command has all its own.
    # (`help` takes its -h/--help only in place of its one word).
    [[ $command == help ]] && ((${#operands[@]} > 0)) && return 0
    if ((ended == 0)) && [[ $cur == -* ]] && ((${#operands[@]} <= most)); then
        local offer=() option taken
        for option in $options; do
            for name in $(_loomstave_taken "$option" "$command"); do
                [[ $given == *" $name "* ]] && continue 2
            done
            offer+=("$option")
        done
        offer+=(-h --help)
        ((${#operands[@]} == 0)) && [[ $command != help ]] && offer+=(--)
        mapfile -t COMPREPLY < <(compgen -W "${offer[*]}" -- "$cur")
        return 0
    fi
    ((${#operands[@]} < most)) || return 0

    if [[ $command == help ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
    elif ((${#operands[@]} == 0)); then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
    else
        local revs
        revs=$(_loomstave_revs "${operands[0]}")
        local IFS=$'\n'
        mapfile -t COMPREPLY < <(compgen -W "$revs" -- "$cur")
    fi
    return 0
}

complete -F _loomstave loomstave
