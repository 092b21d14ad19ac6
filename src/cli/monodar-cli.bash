# Bash completion for monodar-cli: its options, their values where there is a fixed set, and
# recordings or folders for the rest.
_monodar_cli() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --format)
            mapfile -t COMPREPLY < <(compgen -W 'text json csv html' -- "$cur")
            return ;;
        --fail-on)
            # A comma-separated list: complete the name after the last comma.
            local done=${cur%"${cur##*,}"}
            mapfile -t COMPREPLY < <(compgen -P "$done" -W 'stereo mono inverted left-only right-only silent description mixed' -- "${cur##*,}")
            compopt -o nospace 2>/dev/null
            return ;;
        --png)
            mapfile -t COMPREPLY < <(compgen -f -X '!*.[pP][nN][gG]' -- "$cur"; compgen -d -- "$cur")
            return ;;
        --skip-done)
            mapfile -t COMPREPLY < <(compgen -f -X '!*.jsonl' -- "$cur"; compgen -d -- "$cur")
            return ;;
        --write-mono|--regions-out)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        -n|--samples|-j|--jobs|--stream|--shard)
            return ;;  # a number (or I/N): nothing to offer
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help --version -n --samples --format --json -j --jobs
            --png --stream --fail-on --shard --skip-done --write-mono --dry-run
            --regions-out --force --graphs --long-narrations' -- "$cur")
        return
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
}
complete -F _monodar_cli monodar-cli
