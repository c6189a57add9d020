// Splitting bytes that arrive in pieces into lines at "\n", "\r\n" or "\r", as both MCP
// transports read them (a server's output, an event stream). Lines are cut on bytes, so a
// character split between two pieces is whole again before anyone decodes it. Header-only.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <algorithm>

namespace vorblen {

// The state between pieces: the line read so far and whether the last piece ended in "\r".
struct LineSplit {
    QByteArray pending;
    bool afterCr = false;
};

// Calls onLine for every line the piece completes. `room` bounds what the pending line may hold:
// once a piece would pass it, onFull decides (true: drop the rest of that line, false: stop now).
template <typename OnLine, typename OnFull>
void splitLines(QByteArrayView piece, LineSplit& split, qsizetype room, OnLine onLine, OnFull onFull) {
    qsizetype at = 0;
    while (at < piece.size()) {
        if (split.afterCr && piece[at] == '\n') {
            ++at;
            split.afterCr = false;
            continue;
        }
        split.afterCr = false;
        qsizetype end = at;
        while (end < piece.size() && piece[end] != '\n' && piece[end] != '\r') ++end;
        const qsizetype take = std::min(end - at, std::max<qsizetype>(0, room - split.pending.size()));
        split.pending.append(piece.sliced(at, take));
        if (take < end - at && !onFull()) return;
        if (end == piece.size()) return;
        split.afterCr = piece[end] == '\r';
        onLine(QByteArrayView(split.pending));
        split.pending.clear();
        at = end + 1;
    }
}

}  // namespace vorblen
