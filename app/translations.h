// The standard dialogs and buttons of the toolkit speak Russian, as the
// window does.
#pragma once

class QCoreApplication;

// False when the toolkit's Russian translations are not installed.
bool installRussianTranslations(QCoreApplication& application);
