// libFuzzer harness (scripts/fuzz) for the terminal's screen model: any bytes a program writes,
// cut into pieces at the input's own bytes, resized on the way and after, read back and typed into.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "app/host/terminal/terminal_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorblen::TerminalEmulator screen;
    QByteArray answered;
    screen.setInputCallback([&](const QByteArray& bytes) { answered += bytes; });
    // The first byte chooses where the feeds are cut, so sequences split at every place.
    const size_t step = size == 0 ? 1 : 1 + data[0] % 17;
    for (size_t at = 0; at < size; at += step) {
        const size_t length = at + step <= size ? step : size - at;
        screen.feed(QByteArray(reinterpret_cast<const char*>(data + at), static_cast<qsizetype>(length)));
        // Now and then a new size in the middle of whatever state the bytes left.
        if (data[at] % 7 == 0) screen.resize(1 + data[at] % 100, 1 + data[size - 1 - at] % 40);
    }
    screen.resize(1 + (size % 120), 1 + (size % 50));
    for (int row = -screen.scrollbackSize(); row < screen.rows(); ++row) (void)screen.rowText(row);
    (void)screen.selectionText({-3, 2}, {screen.rows(), 0});
    screen.sendText(QStringLiteral("x"), vorblen::ControlModifier);
    screen.paste(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
