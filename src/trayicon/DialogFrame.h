// The frame of the program's frameless dialogs: their own caption moves the window, a grip in
// the bottom right corner resizes it. UI thread only.
#pragma once
#include <initializer_list>

class QSizeGrip;
class QWidget;

// Dragging any of `handles` (the caption and what lies on it but takes no click) with the left
// button moves `window`: by the window manager where it can, else by following the mouse.
void MakeCaptionDrag(QWidget* window, std::initializer_list<QWidget*> handles);
// A size grip kept in the bottom right corner of `window`, above its contents.
QSizeGrip* AddCornerGrip(QWidget* window);
