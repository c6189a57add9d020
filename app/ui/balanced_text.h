// A paragraph that wraps at the narrowest width keeping its number of lines, so that it does not
// end in a lonely last word: used for the descriptions under rows, sheets and options. Never
// narrower than 70 % of the space; a text that needs more lines than maxLines stays at full width.
// In Korean (the locale scope's language) words are kept whole and wrap only at spaces.
// Main thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>
#include <optional>

namespace vorblen {

struct TextStyle;

class BalancedText : public QWidget {
    Q_OBJECT
public:
    BalancedText(const QString& text, QWidget* parent);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // Merged over the theme's body medium; the colour too. None: body medium in onSurface.
    void setStyle(const TextStyle& style);
    void setMaxLines(std::optional<int> maxLines);
    // Cut the last line shown with an ellipsis when the text needs more lines than maxLines.
    void setElide(bool elide);

    // The width the paragraph is laid out at within maxWidth (the algorithm; at most 8 layouts).
    static double balancedWidth(const QString& text, const QFont& font, double maxWidth, std::optional<int> maxLines);
    // U+2060 between every two adjacent Hangul syllables (U+AC00..U+D7A3); surrogate pairs are
    // read as one code point.
    static QString keepHangulWords(const QString& text);
    // Every paragraph layout balancedWidth has made in this process.
    static int layoutCountForTesting();

    // The width the text wraps at for the current width (the available width, or less).
    double wrapWidth() const;
    int lineCount() const;
    // The font the paragraph is laid out in.
    QFont textFont() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QString preparedText() const;
    double lineHeight() const;
    QColor textColor() const;
    void invalidate();

    QString m_text;
    std::optional<double> m_size;
    std::optional<int> m_weight;
    std::optional<double> m_height;
    std::optional<QColor> m_color;
    std::optional<int> m_maxLines;
    bool m_elide = false;
    // The last measure: for this available width, the wrap width found.
    mutable double m_measuredFor = -1;
    mutable double m_wrap = 0;
};

}  // namespace vorblen
