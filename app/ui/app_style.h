// The style every standard control is drawn with: Fusion underneath, the theme's controls on top
// (push buttons by kind, check box, radio, slider, progress, tabs, tooltip, scroll bar, menu, line
// edit), with the shared overlay rule for hover, focus and press. Colours and sizes come from the
// theme of the widget drawn (appThemeOf), so a scope's theme change is a repaint. Focus always
// shows, whether it came by keyboard or pointer. Kit widgets use no style sheets: they pick a
// button's look by its kind. Main thread.
#pragma once

#include <QProxyStyle>

class QAbstractButton;

namespace vorblen {

// A push button's look, carried by its dynamic property "kind" ("filled", "outlined", "text",
// "icon"); a button without one is outlined.
enum class ButtonKind { filled, outlined, text, icon };

inline constexpr char kButtonKindProperty[] = "kind";
// A line edit whose property "error" is true draws the error border.
inline constexpr char kFieldErrorProperty[] = "error";
// A line edit whose property "bareField" is true draws no panel and no padding: its face does.
inline constexpr char kFieldBareProperty[] = "bareField";

void setButtonKind(QAbstractButton* button, ButtonKind kind);
ButtonKind buttonKindOf(const QWidget* button);
// The label's colour while enabled, in place of the kind's: a text button on a coloured banner
// takes the banner's text colour.
inline constexpr char kButtonForegroundProperty[] = "foreground";
void setButtonForeground(QAbstractButton* button, const QColor& color);

class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    AppStyle();

    // Room around a push button's body for its focus ring and shadow, on each side.
    static constexpr int kButtonMargin = 2;

    void polish(QWidget* widget) override;
    void unpolish(QWidget* widget) override;
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override;
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;
    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override;
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override;
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override;
    SubControl hitTestComplexControl(ComplexControl control, const QStyleOptionComplex* option, const QPoint& point,
                                     const QWidget* widget) const override;
};

// Makes AppStyle the application's style (once; later calls do nothing).
void installAppStyle();

}  // namespace vorblen
