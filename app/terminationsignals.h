// SIGTERM, SIGINT and SIGHUP end the program whatever is on screen: the
// first runs `terminate` on the user-interface thread (it closes dialogs and
// the window, so the last state is written); a second one while that runs
// ends the program at once, writing nothing, with status 128 + signal.
#pragma once

#include <functional>

class QObject;

void onTerminationSignals(QObject& owner, std::function<void()> terminate);
