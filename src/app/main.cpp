#include "app/theme/theme.h"
#include "app/window/brelto_app.h"
#include "core/base/write_signals.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    ignore_write_signals(); // before any thread: a refused write is reported, not fatal
    QApplication app(argc, argv);
    apply_dark_theme(app); // before any window exists
    auto* window = new BreltoApp;
    window->setAttribute(Qt::WA_DeleteOnClose); // its About windows go with it, and so the loop
    window->show();
    return QApplication::exec();
}
