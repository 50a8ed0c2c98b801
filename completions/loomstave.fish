# fish completion for loomstave(1): the commands, the commands `help` takes,
# -h/--help, and a directory as the container (a container is a directory,
# conventionally NAME.lsv). Each command takes one container, after which only
# -h/--help is offered; `help` takes one command name and nothing after it.

# The words after the command, as typed so far (the current word excluded).
function __loomstave_operands
    set -l words (commandline -opc)
    set -e words[1..2]
    set -l operands
    set -l ended 0
    for word in $words
        if test $ended = 0 -a "$word" = --
            set ended 1
        else if test $ended = 0 && string match -q -- '-*' $word
            return 1 # -h/--help prints help; any other option is a usage error
        else
            set -a operands $word
        end
    end
    test (count $operands) -gt 0; and printf '%s\n' $operands
    return 0
end

# True when the command line is `loomstave COMMAND …` with one of the named
# commands and no operand yet.
function __loomstave_wants_operand
    set -l words (commandline -opc)
    test (count $words) -ge 2; or return 1
    contains -- $words[2] $argv; or return 1
    set -l operands (__loomstave_operands); or return 1
    test (count $operands) -eq 0
end

# True while the command itself is being typed.
function __loomstave_wants_command
    test (count (commandline -opc)) -eq 1
end

# True when the command line is `loomstave COMMAND …` with one of the named
# commands and no option so far (an operand may have been given).
function __loomstave_after_command
    set -l words (commandline -opc)
    test (count $words) -ge 2; or return 1
    contains -- $words[2] $argv; or return 1
    contains -- -- $words; and return 1 # after `--` everything is an operand
    __loomstave_operands >/dev/null
end

# Directories for the container; a word starting with a dash is an option
# unless `--` came before it.
function __loomstave_containers
    set -l token (commandline -ct)
    if string match -q -- '-*' $token; and not contains -- -- (commandline -opc)
        return 0
    end
    __fish_complete_directories $token
end

set -l commands log verify migrate help
complete -c loomstave -f
complete -c loomstave -n __loomstave_wants_command -s h -l help -d 'Print help'
complete -c loomstave -n __loomstave_wants_command -a log -d 'Print the commit log, oldest first'
complete -c loomstave -n __loomstave_wants_command -a verify -d 'Prove a container whole'
complete -c loomstave -n __loomstave_wants_command -a migrate -d 'Carry a zstd container over to gzip'
complete -c loomstave -n __loomstave_wants_command -a help -d 'Print help, or the help of a command'

complete -c loomstave -n '__loomstave_wants_operand log verify migrate' -a '(__loomstave_containers)'
complete -c loomstave -n '__loomstave_after_command log verify migrate' -s h -l help -d 'Print help'
complete -c loomstave -n '__loomstave_wants_operand help' -a "$commands" -d 'Command'
complete -c loomstave -n '__loomstave_wants_operand help' -s h -l help -d 'Print help'
