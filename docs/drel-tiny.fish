# fish completion for drel-tiny
# Made by scripts/gen-completions from the program's usage text and flag
# listings: change the program or that script, not this file.

# What the word under the cursor is: "command" (the first word), "value"
# (of the flag before it: every flag takes one, unless "=" gave it), or
# "address" (the one positional argument); else nothing.
function __drel_tiny_slot
    set -l words (commandline -opc)
    set -e words[1]
    if test (count $words) -eq 0
        echo command
        return
    end
    contains -- $words[1] http tcp; or return
    set -l value_of
    set -l dashdash
    set -l positionals 0
    for word in $words[2..-1]
        if test -n "$value_of"
            set value_of
        else if test -n "$dashdash"
            set dashdash
            set positionals (math $positionals + 1)
        else
            switch $word
                case --
                    set dashdash 1
                case -
                    set positionals (math $positionals + 1)
                case -h -help --h --help '-*=*'
                case '-*'
                    set value_of $word
                case '*'
                    set positionals (math $positionals + 1)
            end
        end
    end
    if test -n "$value_of"
        echo value
    else if test $positionals -eq 0
        echo address
    end
end

# The command word of the line.
function __drel_tiny_command
    set -l words (commandline -opc)
    echo $words[2]
end

# Candidates for the local address: socket paths after unix://.
function __drel_tiny_addresses
    set -l token (commandline -ct)
    if string match -q 'unix://*' -- $token
        set -l path (string replace 'unix://' '' -- $token)
        for file in $path*
            if test -d $file
                echo unix://$file/
            else
                echo unix://$file
            end
        end
    else
        printf '%s\n' 8080 3000 http://localhost: unix://
    end
end

complete -c drel-tiny -f
complete -c drel-tiny -n '__drel_tiny_slot | string match -q command' -a http -d 'expose a local web service over https://'
complete -c drel-tiny -n '__drel_tiny_slot | string match -q command' -a tcp -d 'expose a local TCP service as tcp://host:port'
complete -c drel-tiny -n '__drel_tiny_slot | string match -q command' -a version -d 'print the version'
complete -c drel-tiny -n '__drel_tiny_slot | string match -q command' -l version -s v -d 'print the version'
complete -c drel-tiny -n '__drel_tiny_slot | string match -q command' -l help -s h -d 'print the usage text'
complete -c drel-tiny -n '__drel_tiny_slot | string match -q address' -a '(__drel_tiny_addresses)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = http' -o api-key -l api-key -x -d 'drel API key with the tunnels:connect scope (default $DREL_API_KEY)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = http' -o d -l d -x -d 'custom domain'
complete -c drel-tiny -n 'test (__drel_tiny_command) = http' -o log-format -l log-format -x -a 'text json' -d 'output format: text or json (default "text")'
complete -c drel-tiny -n 'test (__drel_tiny_command) = http' -o s -l s -x -d 'reserved subdomain'
complete -c drel-tiny -n 'test (__drel_tiny_command) = http' -o h -o help -l help -d 'list the flags of the command'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o api-key -l api-key -x -d 'drel API key with the tunnels:connect scope (default $DREL_API_KEY)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o cidr-allow -l cidr-allow -x -d 'allow only these client CIDRs (repeatable)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o cidr-deny -l cidr-deny -x -d 'reject these client CIDRs (repeatable)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o log-format -l log-format -x -a 'text json' -d 'output format: text or json (default "text")'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o p -l p -x -d 'reserved port or its alias'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o proxy-protocol -l proxy-protocol -x -a '1 2' -d 'PROXY protocol version (1 or 2)'
complete -c drel-tiny -n 'test (__drel_tiny_command) = tcp' -o h -o help -l help -d 'list the flags of the command'
