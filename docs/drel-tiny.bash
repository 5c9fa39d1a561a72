# bash completion for drel-tiny
# Made by scripts/gen-completions from the program's usage text and flag
# listings: change the program or that script, not this file.
# Needs bash-completion (_init_completion).

_drel_tiny() {
  local cur prev words cword
  # Addresses and -flag=value stay one word.
  _init_completion -n := || return

  if ((cword == 1)); then
    COMPREPLY=($(compgen -W 'http tcp version --version -v -h --help' -- "$cur"))
    return
  fi

  local flags
  case ${words[1]} in
    http) flags='-api-key -d -log-format -s' ;;
    tcp) flags='-api-key -cidr-allow -cidr-deny -log-format -p -proxy-protocol' ;;
    *) return ;;
  esac

  # Where the word stands: every flag takes the next word as its value
  # unless "=" gives it one, and "--" makes the next word positional.
  local i word value_of="" dashdash="" positionals=0
  for ((i = 2; i < cword; i++)); do
    word=${words[i]}
    if [[ $value_of ]]; then
      value_of=""
    elif [[ $dashdash ]]; then
      dashdash=""
      ((positionals++))
    else
      case $word in
        --) dashdash=1 ;;
        -h | -help | --h | --help | -?*=*) ;;
        -?*) value_of=$word ;;
        *) ((positionals++)) ;;
      esac
    fi
  done

  local value=$cur
  if [[ ! $value_of && ! $dashdash && $cur == -?*=* ]]; then
    value_of=${cur%%=*}
    value=${cur#*=}
  fi
  if [[ $value_of ]]; then
    local name=${value_of#-}
    case ${words[1]}:${name#-} in
      http:log-format) COMPREPLY=($(compgen -W 'text json' -- "$value")) ;;
      tcp:log-format) COMPREPLY=($(compgen -W 'text json' -- "$value")) ;;
      tcp:proxy-protocol) COMPREPLY=($(compgen -W '1 2' -- "$value")) ;;
    esac
    # Readline replaces only what follows a "=" that breaks words.
    if [[ $value != "$cur" && $COMP_WORDBREAKS != *=* ]]; then
      COMPREPLY=("${COMPREPLY[@]/#/$value_of=}")
    fi
    return
  fi

  if [[ ! $dashdash && $cur == -* ]]; then
    flags+=" -h -help"
    # Two dashes work as well as one.
    [[ $cur == --* ]] && flags=$(printf -- '-%s ' $flags)
    COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    return
  fi
  if ((positionals > 0)); then
    COMPREPLY=($(compgen -W "$flags -h -help" -- "$cur"))
    return
  fi

  # The local address.
  if [[ $cur == unix://* ]]; then
    local path=${cur#unix://} file
    local -a files
    mapfile -t files < <(compgen -f -- "${path//\\/}")
    for file in "${files[@]}"; do
      [[ -d $file ]] && file+=/
      COMPREPLY+=("unix://$file")
    done
    compopt -o filenames
  else
    COMPREPLY=($(compgen -W "8080 3000 http://localhost: unix://" -- "$cur"))
  fi
  # "unix://" and "http://localhost:" want the rest, a directory its file.
  if ((${#COMPREPLY[@]} == 1)) && [[ ${COMPREPLY[0]} == *[:/] ]]; then
    compopt -o nospace
  fi
  __ltrim_colon_completions "$cur"
} &&
  complete -F _drel_tiny drel-tiny
