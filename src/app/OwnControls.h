// The program's own control classes, created by their layout names (compared without regard to
// case), as the layouts name them.
#pragma once
#include <functional>

#include <QString>

class QObject;
class QWidget;

using ControlFactory = std::function<QObject*(QWidget* parent)>;

void RegisterControlFactory(const QString& layoutName, const QString& baseName, ControlFactory factory);
// Null for a name nobody registered.
QObject* CreateOwnControl(const QString& layoutName, QWidget* parent);
// "" for a name nobody registered.
QString OwnControlBaseName(const QString& layoutName);

// The factories of the program's own controls.
void RegisterOwnControls();
