#!/usr/bin/env bash
# scripts/check-layers on small trees beside the real README's tables: what it must pass, what it
# must refuse, and that it names the file and line of the include at fault.
# Usage: check_layers_test.sh <repository root>
set -uo pipefail
root=$1
failures=0

# A tree with the real README and script, and the given files ("path" then its include lines).
make_tree() {
  tree=$(mktemp -d)
  mkdir -p "$tree/scripts" "$tree/native/vorblen_net/crypto" "$tree/native/vorblen_ffi/wire" "$tree/app/core" "$tree/runner"
  cp "$root/README.md" "$tree/"
  cp "$root/scripts/check-layers" "$tree/scripts/"
  touch "$tree/native/vorblen_net/crypto/aead.h" "$tree/native/vorblen_ffi/wire/message.h" "$tree/app/core/errors.h"
  echo "$tree"
}

# add <tree> <file> <included path>...
add() {
  local tree=$1 file=$2
  shift 2
  mkdir -p "$(dirname "$tree/$file")"
  touch "$tree/$file"
  for included in "$@"; do echo "#include \"$included\"" >>"$tree/$file"; done
}

# expect <name> <tree> pass|fail [text the output must hold]
expect() {
  local name=$1 tree=$2 outcome=$3 text=${4:-}
  local output status
  output=$("$tree/scripts/check-layers" 2>&1)
  status=$?
  if [ "$outcome" = pass ] && [ $status -ne 0 ]; then
    echo "FAIL $name: expected a pass, got exit $status: $output"
    failures=$((failures + 1))
  elif [ "$outcome" = fail ] && [ $status -eq 0 ]; then
    echo "FAIL $name: expected a refusal, it passed"
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" <<<"$output"; then
    echo "FAIL $name: output lacks \"$text\": $output"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -rf "$tree"
}

t=$(make_tree)
add "$t" app/host/host_controller.cpp app/core/errors.h app/models/local_model.h
add "$t" app/models/local_model.h app/core/errors.h
add "$t" app/host/lan/lan_controller.cpp app/host/host_controller.h app/models/local_model.h
add "$t" app/host/host_controller.h app/host/lan/online_devices.h
add "$t" app/host/lan/online_devices.h
add "$t" app/main.cpp app/host/host_controller.h app/ui/app_theme.h
add "$t" app/ui/app_theme.h
add "$t" runner/main.cpp app/main.h
add "$t" app/main.h
expect "downward includes and a room's subfolders pass" "$t" pass

t=$(make_tree)
add "$t" app/core/app_scope.h app/core/errors.h app/ui/app_theme.h
add "$t" app/ui/app_theme.h
expect "an upward include in app/ is refused with its file and line" "$t" fail \
  "app/core/app_scope.h:2: includes app/ui/app_theme.h, layer 10 above its own 1"

t=$(make_tree)
add "$t" app/phone/phone_engine.h app/host/host_controller.h
add "$t" app/host/host_controller.h app/phone/phone_engine.h
expect "two rooms of one layer may not include each other" "$t" fail "rooms include each other"

t=$(make_tree)
add "$t" app/host/host_controller_test.cpp app/host/host_controller.h app/core/errors.h
add "$t" app/host/host_controller.h
expect "a test uses its own room and those below" "$t" pass

t=$(make_tree)
add "$t" app/core/errors_test.cpp app/features/host/host_shell.h
add "$t" app/features/host/host_shell.h
expect "a test includes nothing above its room" "$t" fail "app/core/errors_test.cpp:1: includes app/features/host/host_shell.h"

t=$(make_tree)
add "$t" app/newroom/thing.h app/core/errors.h
expect "a room the table does not list is refused" "$t" fail "app/newroom is in no layer"

t=$(make_tree)
add "$t" native/vorblen_net/crypto/aead.h vorblen_net/host/host_server.h
add "$t" native/vorblen_net/host/host_server.h
expect "an upward include in native/ is still refused" "$t" fail \
  "native/vorblen_net/crypto/aead.h:1: includes vorblen_net/host/host_server.h, layer 5 above its own 1"

[ $failures -eq 0 ]
