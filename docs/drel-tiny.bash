# bash completion for drel-tiny

_drel_tiny() {
  local cur prev cmd
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}

  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "http tcp version --version -v" -- "$cur"))
    return
  fi
  cmd=${COMP_WORDS[1]}

  local common="-api-key -log-format -h -help"
  local flags
  case $cmd in
    http) flags="$common -s -d" ;;
    tcp) flags="$common -p -proxy-protocol -cidr-allow -cidr-deny" ;;
    *) return ;;
  esac

  case $prev in
    -log-format|--log-format)
      COMPREPLY=($(compgen -W "text json" -- "$cur"))
      return ;;
    -proxy-protocol|--proxy-protocol)
      COMPREPLY=($(compgen -W "1 2" -- "$cur"))
      return ;;
    -api-key|--api-key|-s|--s|-d|--d|-p|--p|-cidr-allow|--cidr-allow|-cidr-deny|--cidr-deny|-l|--l)
      return ;;
  esac

  if [[ $cur == --* ]]; then
    # Two dashes work as well as one.
    COMPREPLY=($(compgen -W "$(printf -- '-%s ' $flags)" -- "$cur"))
  elif [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
  elif [[ $cur == unix://* ]]; then
    local path=${cur#unix://}
    COMPREPLY=($(compgen -f -- "$path" | sed 's|^|unix://|'))
  else
    COMPREPLY=($(compgen -W "8080 3000 http://localhost: unix://" -- "$cur"))
  fi
}
complete -F _drel_tiny drel-tiny
