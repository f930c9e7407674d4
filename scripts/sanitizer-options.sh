# Sourced by the scripts that run sanitized programs: exports each option of
# sanitizer-options.env that the environment does not set already.
while IFS= read -r _line; do
    [[ "$_line" =~ ^([A-Z_]+)=(.*)$ ]] || continue
    _name="${BASH_REMATCH[1]}"
    [[ -n "${!_name+set}" ]] || export "$_name=${BASH_REMATCH[2]}"
done <"$(dirname "${BASH_SOURCE[0]}")/sanitizer-options.env"
unset _line _name
