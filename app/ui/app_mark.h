// The application's mark as the screens place it: 56 px on the lock screen, 26 and 22 px beside
// the name in the title areas. A graphic named with the application's title. Main thread.
#pragma once

#include "app/ui/brand_mark.h"

namespace vorblen {

class AppMark : public BrandMark {
    Q_OBJECT
public:
    AppMark(double size, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void name();
};

}  // namespace vorblen
