#compdef drel-tiny
# zsh completion for drel-tiny
# Made by scripts/gen-completions from the program's usage text and flag
# listings: change the program or that script, not this file.

# The local address: a unix:// socket path, or the start of another form.
_drel-tiny_address() {
  if compset -P 'unix://'; then
    _files
  else
    compadd -S '' -- http://localhost: unix://
    compadd -- 8080 3000
  fi
}

_drel-tiny() {
  if (( CURRENT == 2 )); then
    local -a commands
    commands=(
      'http:expose a local web service over https\://'
      'tcp:expose a local TCP service as tcp\://host\:port'
      'version:print the version'
      '--version:print the version'
      '-v:print the version'
      '-h:print the usage text'
      '--help:print the usage text'
    )
    _describe -t commands command commands
    return
  fi

  # Every flag takes a value, after "=" or as the next word; two dashes work
  # as well as one, and -l (the location) is never offered.
  local -a flags
  case $words[2] in
    http)
      flags=(
        '-api-key=[drel API key with the tunnels\:connect scope (default $DREL_API_KEY)]:api-key: '
        '!--api-key=:api-key: '
        '-d=[custom domain]:d: '
        '!--d=:d: '
        '-log-format=[output format\: text or json (default "text")]:log-format:(text json)'
        '!--log-format=:log-format:(text json)'
        '-s=[reserved subdomain]:s: '
        '!--s=:s: '
        '!-l=:l: ' '!--l=:l: '
      ) ;;
    tcp)
      flags=(
        '-api-key=[drel API key with the tunnels\:connect scope (default $DREL_API_KEY)]:api-key: '
        '!--api-key=:api-key: '
        '*-cidr-allow=[allow only these client CIDRs (repeatable)]:cidr-allow: '
        '!*--cidr-allow=:cidr-allow: '
        '*-cidr-deny=[reject these client CIDRs (repeatable)]:cidr-deny: '
        '!*--cidr-deny=:cidr-deny: '
        '-log-format=[output format\: text or json (default "text")]:log-format:(text json)'
        '!--log-format=:log-format:(text json)'
        '-p=[reserved port or its alias]:p: '
        '!--p=:p: '
        '-proxy-protocol=[PROXY protocol version (1 or 2)]:proxy-protocol:(1 2)'
        '!--proxy-protocol=:proxy-protocol:(1 2)'
        '!-l=:l: ' '!--l=:l: '
      ) ;;
    *) return 1 ;;
  esac
  flags+=(
    '(- *)'{-h,-help}'[list the flags of the command]'
    '!--h' '!--help'
  )
  # The command word is not an argument of its own.
  shift words
  (( CURRENT-- ))
  _arguments -S $flags '1:address:_drel-tiny_address'
}

_drel-tiny "$@"
