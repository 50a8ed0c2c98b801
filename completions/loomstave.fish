# fish completion for loomstave(1): the commands, the commands `help` takes,
# each command's options, and a directory as the container (a container is a
# directory, conventionally NAME.lsv). Each command takes one container,
# before or after its options; the value of an option that takes one (a
# digest) is left to the user. `help` takes one command name and nothing after
# it.

# A command's options (-h/--help aside), and those that take a value.
function __loomstave_options
    switch $argv[1]
        case log migrate
            echo --json
        case verify
            printf '%s\n' --json --all --expect-head --expect-prefix -q --quiet
    end
end
function __loomstave_valued
    switch $argv[1]
        case verify
            printf '%s\n' --expect-head --expect-prefix
    end
end

# The operands after the command, as typed so far (the current word
# excluded); fails after -h/--help or an unknown option, and while an option
# waits for its value.
function __loomstave_operands
    set -l words (commandline -opc)
    set -l command $words[2]
    set -e words[1..2]
    set -l options (__loomstave_options $command)
    set -l valued (__loomstave_valued $command)
    set -l operands
    set -l ended 0
    set -l value 0
    for word in $words
        if test $value = 1
            set value 0
        else if test $ended = 0 -a "$word" = --
            set ended 1
        else if test $ended = 0 && string match -q -- '-*' $word
            set -l name (string replace -r -- '=.*' '' $word)
            # -h/--help prints help; an unknown option is a usage error
            contains -- $name $options; or return 1
            test "$name" = "$word"; and contains -- $name $valued; and set value 1
        else
            set -a operands $word
        end
    end
    test $value = 0; or return 1
    test (count $operands) -gt 0; and printf '%s\n' $operands
    return 0
end

# Whether none of the named options is on the command line yet.
function __loomstave_none_of
    set -l words (commandline -opc)
    for option in $argv
        contains -- $option $words; and return 1
    end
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
# commands, before any `--`, and nothing so far that ends the options
# (-h/--help, an unknown option, an option waiting for its value).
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
complete -c loomstave -n '__loomstave_wants_operand log verify migrate; and __loomstave_none_of --; and string match -q -- "-*" (commandline -ct)' -a '--' -d 'End of the options'
complete -c loomstave -n '__loomstave_after_command log verify migrate' -s h -l help -d 'Print help'
complete -c loomstave -n '__loomstave_after_command log migrate; and __loomstave_none_of --json' -l json -d 'JSON on standard output'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --json -q --quiet' -l json -d 'One JSON object on standard output'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --all' -l all -d 'Name every fault'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --expect-head' -l expect-head -x -d 'Sound only if the head is DIGEST'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --expect-prefix' -l expect-prefix -x -d 'Sound only if a row has DIGEST'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --json -q --quiet' -s q -l quiet -d 'Nothing on standard output when sound'
complete -c loomstave -n '__loomstave_wants_operand help' -a "$commands" -d 'Command'
complete -c loomstave -n '__loomstave_wants_operand help' -s h -l help -d 'Print help'
