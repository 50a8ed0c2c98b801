# fish completion for loomstave(1): the commands, the commands `help` takes,
# each command's options, a directory as the container (a container is a
# directory, conventionally NAME.lsv) and, for `show`, `diff` and `render`,
# the revs after it: the keywords `latest` and `current` and the container's
# tag names. Options may come before or after the operands. Of the values
# options take, render's are offered (a file for -o, the formats, the revs
# for --from); the others are left to the user. `help` takes one command name
# and nothing after it.

# A command's options (-h/--help aside), and those that take a value.
function __loomstave_options
    switch $argv[1]
        case log
            printf '%s\n' --json --first --last --since --until --author --tag
        case verify
            printf '%s\n' --json --all --expect-head --expect-prefix -q --quiet
        case migrate
            echo --json
        case show
            printf '%s\n' --raw --artwork
        case diff
            printf '%s\n' --json --stat
        case render
            printf '%s\n' -o --output --format --scale --diff --from
    end
end
function __loomstave_valued
    switch $argv[1]
        case log
            printf '%s\n' --first --last --since --until --author --tag
        case verify
            printf '%s\n' --expect-head --expect-prefix
        case show
            echo --artwork
        case render
            printf '%s\n' -o --output --format --scale --from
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

# The most operands a command takes: the container, then its revs.
function __loomstave_most_operands
    switch $argv[1]
        case show render
            echo 2
        case diff
            echo 3
        case '*'
            echo 1
    end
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
# commands and its number of operands so far between the two bounds that
# follow the names after `--counts` (from, below).
function __loomstave_operand_count
    set -l at (contains -i -- --counts $argv); or return 1
    set -l names $argv[1..(math $at - 1)]
    set -l from $argv[(math $at + 1)]
    set -l words (commandline -opc)
    test (count $words) -ge 2; or return 1
    contains -- $words[2] $names; or return 1
    set -l operands (__loomstave_operands); or return 1
    set -l n (count $operands)
    test $n -ge $from -a $n -lt (__loomstave_most_operands $words[2])
end

# True when the command line is `loomstave COMMAND …` with one of the named
# commands and no operand yet.
function __loomstave_wants_operand
    __loomstave_operand_count $argv --counts 0; or return 1
    set -l operands (__loomstave_operands)
    test (count $operands) -eq 0
end

# True when one of the named commands has its container and room for a rev.
function __loomstave_wants_rev
    __loomstave_operand_count $argv --counts 1
end

# True while the command itself is being typed.
function __loomstave_wants_command
    test (count (commandline -opc)) -eq 1
end

# True when the command line is `loomstave COMMAND …` with one of the named
# commands, before any `--`, with room for more, and nothing so far that ends
# the options (-h/--help, an unknown option, an option waiting for its value).
function __loomstave_after_command
    set -l words (commandline -opc)
    test (count $words) -ge 2; or return 1
    contains -- $words[2] $argv; or return 1
    contains -- -- $words; and return 1 # after `--` everything is an operand
    set -l operands (__loomstave_operands); or return 1
    test (count $operands) -le (__loomstave_most_operands $words[2])
end

# True when the command is the named one and none of the options after
# `--` is on the line before its last word: the condition of an option whose
# value is offered, which must hold while the value is typed after it.
function __loomstave_value_of
    set -l words (commandline -opc)
    test (count $words) -ge 2; and test $words[2] = $argv[1]; or return 1
    set -l at (contains -i -- -- $argv); or return 0
    set -e words[-1]
    for option in $argv[(math $at + 1)..-1]
        contains -- $option $words; and return 1
    end
    return 0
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

# The revs a container can be asked for by name: the keywords, and the tags
# its log shows (read only from a manifest small enough to list at once).
function __loomstave_revs
    set -l container (__loomstave_operands)[1]
    printf '%s\n' latest current
    set -l manifest $container/manifest.jsonl
    test -f $manifest; or return 0
    set -l size (stat -c %s -- $manifest 2>/dev/null); or return 0
    test $size -le 4194304; or return 0
    command loomstave log --json -- $container 2>/dev/null | string match -ar '"tags":\[[^]]*\]' |
        string replace -r '^"tags":\[(.*)\]$' '$1' | string split ',' | string trim -c '"' | sort -u
end

set -l commands log verify migrate show diff render help
complete -c loomstave -f
complete -c loomstave -n __loomstave_wants_command -s h -l help -d 'Print help'
complete -c loomstave -n __loomstave_wants_command -a log -d 'Print the commit log, oldest first'
complete -c loomstave -n __loomstave_wants_command -a verify -d 'Prove a container whole'
complete -c loomstave -n __loomstave_wants_command -a migrate -d 'Carry a zstd container over to gzip'
complete -c loomstave -n __loomstave_wants_command -a show -d 'Print the document of a rev, proven'
complete -c loomstave -n __loomstave_wants_command -a diff -d 'What changed between two revs'
complete -c loomstave -n __loomstave_wants_command -a render -d 'Draw a rev as SVG or PNG'
complete -c loomstave -n __loomstave_wants_command -a help -d 'Print help, or the help of a command'

set -l containers log verify migrate show diff render
complete -c loomstave -n "__loomstave_wants_operand $containers" -a '(__loomstave_containers)'
complete -c loomstave -n "__loomstave_wants_operand $containers; and __loomstave_none_of --; and string match -q -- '-*' (commandline -ct)" -a '--' -d 'End of the options'
complete -c loomstave -n '__loomstave_wants_rev show diff render' -a '(__loomstave_revs)' -d 'Rev'
complete -c loomstave -n "__loomstave_after_command $containers" -s h -l help -d 'Print help'
complete -c loomstave -n '__loomstave_after_command log migrate; and __loomstave_none_of --json' -l json -d 'JSON on standard output'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --first --last' -l first -x -d 'Only the first N lines'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --first --last' -l last -x -d 'Only the last N lines'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --since' -l since -x -d 'Only commits at or after WHEN'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --until' -l until -x -d 'Only commits at or before WHEN'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --author' -l author -x -d 'Only commits by an author whose name contains TEXT'
complete -c loomstave -n '__loomstave_after_command log; and __loomstave_none_of --tag' -l tag -x -d 'Only revs that carry the tag'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --json -q --quiet' -l json -d 'One JSON object on standard output'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --all' -l all -d 'Name every fault'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --expect-head' -l expect-head -x -d 'Sound only if the head is DIGEST'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --expect-prefix' -l expect-prefix -x -d 'Sound only if a row has DIGEST'
complete -c loomstave -n '__loomstave_after_command verify; and __loomstave_none_of --json -q --quiet' -s q -l quiet -d 'Nothing on standard output when sound'
complete -c loomstave -n '__loomstave_after_command show; and __loomstave_none_of --raw --artwork' -l raw -d 'The rev file as stored'
complete -c loomstave -n '__loomstave_after_command show; and __loomstave_none_of --raw --artwork' -l artwork -x -d 'One piece of artwork, by its hash'
complete -c loomstave -n '__loomstave_after_command diff; and __loomstave_none_of --json --stat' -l json -d 'One JSON object a change'
complete -c loomstave -n '__loomstave_after_command diff; and __loomstave_none_of --json --stat' -l stat -d 'Counts per kind'
complete -c loomstave -n '__loomstave_value_of render -- -o --output' -s o -l output -r -F -d 'Write the picture to FILE'
complete -c loomstave -n '__loomstave_value_of render -- --format' -l format -x -a 'svg png' -d 'The picture\'s format'
complete -c loomstave -n '__loomstave_after_command render; and __loomstave_none_of --scale' -l scale -x -d 'Pixels per grid cell'
complete -c loomstave -n '__loomstave_after_command render; and __loomstave_none_of --diff' -l diff -d 'Mark what changed'
complete -c loomstave -n '__loomstave_value_of render -- --from' -l from -x -a '(__loomstave_revs)' -d 'Mark what changed since rev A'
complete -c loomstave -n '__loomstave_wants_operand help' -a "$commands" -d 'Command'
complete -c loomstave -n '__loomstave_wants_operand help' -s h -l help -d 'Print help'
