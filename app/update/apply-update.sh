#!/bin/bash
# Applies a downloaded update of the program after the program has quit. Written into the update
# folder by the program and started detached in a session of its own:
#
#   apply-update.sh --wait-pid N --zip FILE --target DIR --work DIR --exe FILE --sha256 HEX
#
# Waits for the program and for everything that runs from the program folder, checks the
# archive's digest once more, backs the folder up (without "runtime-sd"), copies the archive's
# "Vorblen" folder over it, mirrors its "runtime" folder, rolls back from the backup on any
# failure after copying began, and starts the program again in every case. Every step is logged
# to apply-update.log in the work folder as "yyyy-MM-dd HH:mm:ss message".
set -u
PATH=${PATH:-/usr/sbin:/usr/bin:/sbin:/bin}

wait_pid='' zip='' target='' work='' exe='' sha256=''
while [ $# -gt 0 ]; do
  case "$1" in
    --wait-pid) wait_pid=${2-}; shift 2 || break ;;
    --zip) zip=${2-}; shift 2 || break ;;
    --target) target=${2-}; shift 2 || break ;;
    --work) work=${2-}; shift 2 || break ;;
    --exe) exe=${2-}; shift 2 || break ;;
    --sha256) sha256=${2-}; shift 2 || break ;;
    *) shift ;;
  esac
done

target=${target%/}
if [ -n "$target" ] && [ -d "$target" ]; then target=$(cd -- "$target" && pwd -P); fi
log_file="$work/apply-update.log"
: > "$log_file" 2>/dev/null || true
log() {
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >> "$log_file" 2>/dev/null || true
}

staging="$work/staging"
backup="$work/backup"
changed=0
failure=''
added_files=()
added_dirs=()

# Alive and not a zombie: a process that has ended but is not reaped yet counts as ended.
process_alive() {
  local stat rest
  read -r stat 2>/dev/null < "/proc/$1/stat" || return 1
  rest=${stat##*) }
  case "${rest%% *}" in Z|X|x) return 1 ;; esac
  return 0
}

# Any process (but this script) whose executable lies in the program folder, such as the
# inference servers under "runtime".
running_from_target() {
  local entry exe_path
  # One find for all processes: a readlink per process takes seconds on a busy machine.
  while IFS=' ' read -r -d '' entry exe_path; do
    [ "$entry" = "/proc/$$" ] && continue
    case "$exe_path" in "$target"/*) return 0 ;; esac
  done < <(find /proc/[0-9]*/exe -maxdepth 0 -printf '%h %l\0' 2>/dev/null)
  return 1
}

fail() {
  failure=$1
  return 1
}

apply_update() {
  local rc rel actual root

  log "waiting for process $wait_pid"
  if [[ $wait_pid =~ ^[0-9]+$ ]]; then
    local deadline=$((SECONDS + 120))
    while process_alive "$wait_pid" && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  fi
  local free_deadline=$((SECONDS + 60))
  while running_from_target && [ $SECONDS -lt $free_deadline ]; do sleep 0.5; done

  rm -rf -- "$staging" "$backup" || fail "cannot clear the work folders" || return 1
  mkdir -p -- "$staging" "$backup" || fail "cannot create the work folders" || return 1

  # The archive may have changed since it was verified at download.
  actual=$(sha256sum < "$zip" 2>/dev/null) || fail "sha256" || return 1
  [ "${actual%% *}" = "$sha256" ] || fail "sha256" || return 1

  log "extracting $zip"
  bsdtar -xf "$zip" -C "$staging" --no-same-owner 2>/dev/null
  rc=$?
  [ $rc -eq 0 ] || fail "tar exit code $rc" || return 1

  root="$staging/Vorblen"
  if [ -L "$root/vorblen" ] || [ ! -f "$root/vorblen" ] || [ ! -x "$root/vorblen" ]; then
    fail "the package has no Vorblen/vorblen"
    return 1
  fi

  log "backing up program files"
  rsync -a --exclude=/runtime-sd "$target/" "$backup/" 2>/dev/null
  rc=$?
  [ $rc -eq 0 ] || fail "backup rsync exit code $rc" || return 1

  while IFS= read -r -d '' rel; do
    rel=${rel#./}
    if [ ! -e "$target/$rel" ] && [ ! -L "$target/$rel" ]; then
      if [ -d "$root/$rel" ] && [ ! -L "$root/$rel" ]; then
        added_dirs+=("$rel")
      else
        added_files+=("$rel")
      fi
    fi
  done < <(cd -- "$root" && find . -mindepth 1 -print0)
  log "backed up; ${#added_files[@]} new files, ${#added_dirs[@]} new folders"

  log "copying new files"
  changed=1
  # --ignore-times: a new file of the same size and time (archives made with fixed times) must
  # still replace the old one.
  rsync -a --ignore-times "$root/" "$target/" 2>/dev/null
  rc=$?
  [ $rc -eq 0 ] || fail "rsync exit code $rc" || return 1

  if [ -d "$root/runtime" ]; then
    rsync -a --ignore-times --delete "$root/runtime/" "$target/runtime/" 2>/dev/null
    rc=$?
    [ $rc -eq 0 ] || fail "runtime rsync exit code $rc" || return 1
  fi

  log "done"
  rm -rf -- "$staging" "$backup" 2>/dev/null
  rm -f -- "$zip" 2>/dev/null
  return 0
}

restore() {
  local rel result leftover=() joined=''
  log "restoring program files"
  for rel in ${added_files[@]+"${added_files[@]}"}; do
    rm -f -- "$target/$rel" 2>/dev/null
  done
  # Deepest folders first.
  while IFS= read -r -d '' rel; do
    rm -rf -- "$target/$rel" 2>/dev/null
  done < <(for rel in ${added_dirs[@]+"${added_dirs[@]}"}; do printf '%d\t%s\0' "${#rel}" "$rel"; done |
             sort -z -r -n | cut -z -f2-)
  for rel in ${added_files[@]+"${added_files[@]}"}; do
    if [ -e "$target/$rel" ] || [ -L "$target/$rel" ]; then leftover+=("$rel"); fi
  done
  rsync -a --ignore-times "$backup/" "$target/" 2>/dev/null
  result=$?
  if [ ${#leftover[@]} -gt 0 ]; then
    result=8
    for rel in "${leftover[@]}"; do joined+="${joined:+, }$rel"; done
    log "could not remove: $joined"
  fi
  log "restore rsync exit code $result"
  # A failed restore keeps the backup for a person to put back.
  [ $result -eq 0 ] && rm -rf -- "$backup" 2>/dev/null
}

status=0
if [ -z "$zip" ] || [ -z "$work" ] || [ -z "$sha256" ] || [ -z "$target" ] || [ "$target" = / ] ||
   [ ! -d "$target" ]; then
  log "failed: bad arguments"
  status=1
elif ! apply_update; then
  log "failed: $failure"
  status=1
  if [ $changed -eq 1 ]; then
    restore
  else
    rm -rf -- "$backup" 2>/dev/null
  fi
  rm -rf -- "$staging" 2>/dev/null
fi

if [ -n "$exe" ]; then
  (cd / && setsid -f "$exe" < /dev/null > /dev/null 2>&1) || log "could not start $exe"
fi
exit $status
