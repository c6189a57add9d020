// Which image architecture a model file holds, told from its tensor names: the GGUF header's
// names (model_check.h) or every top-level key of a safetensors header. The safetensors reader
// reads the header whole (up to 64 MiB) and keeps no key: each name only sets the signature bits
// of the row table as the SAX parser passes it. Every problem with a safetensors file is "no
// architecture". Pure functions may run on any thread; the file reader does its work on a worker.
#pragma once

#include <QByteArrayView>
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <bitset>
#include <optional>
#include <string_view>

namespace vorblen {

inline constexpr qint64 kSafetensorsHeaderLimit = 67'108'864;

// The substrings the row table asks about, seen or not, over any number of names.
class TensorSignature {
public:
    void add(std::string_view name);
    void add(const QString& name);
    std::optional<QString> architecture() const;

private:
    std::bitset<32> m_seen;
};

std::optional<QString> imageArchitectureFromTensors(const QStringList& names);

// Steps after the file read: a JSON header whose top-level keys are the tensor names.
std::optional<QString> safetensorsHeaderArchitecture(QByteArrayView header);
// A whole file (or its start) in memory: the 8-byte length, the header, its classification.
std::optional<QString> safetensorsImageArchitectureOfBytes(QByteArrayView file);

// Blocking; a file-system failure gives none.
std::optional<QString> safetensorsImageArchitectureNow(const QString& path);
QCoro::Task<std::optional<QString>> safetensorsImageArchitecture(QString path);

}  // namespace vorblen
