// The texts the update screens show, by the message table's keys. Until the localized message
// table exists this holds the English texts; the screens take a table, so a looked-up one can
// replace it without touching them.
#pragma once

#include <QString>
#include <functional>

namespace vorblen {

// Holds one language's wording as plain strings, plus three functions for the sentences that carry
// a value. Those functions build the whole sentence, so another language can place the value where
// its grammar wants it. A table built by hand must set all three, since calling an empty
// std::function throws std::bad_function_call. english() fills every field except lang, which
// keeps its default "en".
struct UpdateTexts {
    QString lang = QStringLiteral("en");  // "zh" for a Chinese interface (either script)
    QString updateLabel;
    QString updateChecking;
    QString updateTooltip;
    QString updateUnavailable;
    QString updateOffline;
    QString updateInvalid;
    QString updateNotWritable;
    QString updateBrowserFailed;
    QString updateFailed;
    std::function<QString(const QString& label)> updateUpToDate;
    std::function<QString(const QString& newLabel, const QString& currentLabel)> updateAvailable;
    std::function<QString(const QString& size)> updateSize;
    QString updateReady;
    QString updateAuto;
    QString updateAutoHint;
    QString updateOpenPage;
    QString updateLater;
    QString updateDownload;
    QString updateRestart;
    QString cancel;  // the common cancel label
    QString close;   // the common close label

    static UpdateTexts english();
};

// Marked inline because the definition sits in a header: without it, two source files including
// this one would each define the function and the link would fail.
inline UpdateTexts UpdateTexts::english() {
    UpdateTexts t;
    t.updateLabel = QStringLiteral("Update");
    t.updateChecking = QStringLiteral("Checking…");
    t.updateTooltip = QStringLiteral("Check for a new version (connects to the internet)");
    t.updateUnavailable = QStringLiteral("No version information is available. Try again later.");
    t.updateOffline = QStringLiteral("Unable to reach the update server. Check your network or proxy settings.");
    t.updateInvalid = QStringLiteral("The version information or package failed verification. Nothing was installed.");
    t.updateNotWritable = QStringLiteral(
        "The installation folder is not writable, so the update cannot be applied in the app. Get the new version "
        "from the download page.");
    t.updateBrowserFailed = QStringLiteral("Unable to open the browser.");
    t.updateFailed = QStringLiteral("Update failed.");
    // Captures nothing, so the table can be copied and outlive this call. The label "0.2.38" gives
    // "You are on the latest version (0.2.38)."
    t.updateUpToDate = [](const QString& label) {
        return QStringLiteral("You are on the latest version (") + label + QStringLiteral(").");
    };
    // The new label comes first, the current one second. Both are QString, so swapped arguments
    // still compile: "0.3.0" and "0.2.38" must read "Version 0.3.0 is available (current:
    // 0.2.38)."
    t.updateAvailable = [](const QString& newLabel, const QString& currentLabel) {
        return QStringLiteral("Version ") + newLabel + QStringLiteral(" is available (current: ") + currentLabel +
               QStringLiteral(").");
    };
    // Takes the size as finished text, so the caller chooses the unit and the rounding.
    t.updateSize = [](const QString& size) { return QStringLiteral("Package size: ") + size; };
    // Tells the user which services stop and that the program reopens; a change to the restart
    // step has to be matched here.
    t.updateReady = QStringLiteral(
        "The package has been downloaded and verified. “Restart and update” stops the inference and image "
        "generation services and reopens Vorblen when the update is complete.");
    t.updateAuto = QStringLiteral("Check weekly");
    // The 7 days and the single check at startup are written out as text, not taken from a
    // constant, so a changed interval must be changed here as well.
    t.updateAutoHint = QStringLiteral(
        "When on, checks once at startup if 7 days have passed since the last check. Only version information is "
        "fetched; no device information is sent.");
    t.updateOpenPage = QStringLiteral("Open download page");
    t.updateLater = QStringLiteral("Later");
    t.updateDownload = QStringLiteral("Download update");
    t.updateRestart = QStringLiteral("Restart and update");
    t.cancel = QStringLiteral("Cancel");
    t.close = QStringLiteral("Close");
    return t;
}

}  // namespace vorblen
