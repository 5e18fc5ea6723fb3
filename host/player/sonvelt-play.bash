# bash completion for sonvelt-play
_sonvelt_play()
{
    local cur prev
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    local options="--help --version --output --device --list-devices --fallback-wav --plugin --format --volume --start --loop
        --server-wait --quiet --verbose --pause-at --resume-at --seek-at --volume-at --quit-at -h -o -d -q -v"
    case "$prev" in
        --format)
            COMPREPLY=($(compgen -W "float s16 s32" -- "$cur"))
            return ;;
        --device|-d)
            COMPREPLY=($(compgen -W "$(sonvelt-play --list-devices 2>/dev/null | cut -f1)" -- "$cur"))
            return ;;
        --output|-o|--fallback-wav)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --plugin)
            COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur"))
            return ;;
        --volume|--start|--server-wait|--pause-at|--resume-at|--seek-at|--volume-at|--quit-at)
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -f -X '!*.@(wav|WAV|flac|FLAC|ogg|OGG|oga|opus|mp3|MP3|aif|aiff|au|caf|w64|rf64)' -- "$cur")
               $(compgen -d -- "$cur"))
}
complete -o filenames -F _sonvelt_play sonvelt-play
