// The program's busy signs, drawn from skins on an image label and repeated until stopped:
// "search_move" (the skin "skin_icon_searching" going round a small circle; the search and the
// add-link pages) and the loading sign (the skin "skin_loading" turning; the cloud page).
// UI thread only.
#pragma once
#include <QPixmap>
#include <QSize>

class QLabel;

enum class SkinAnimation { SearchMove, Loading };

// Starts `kind` on `icon` (from its first frame; the skin is drawn sharp for the icon's
// screen). The animation is a child of the icon, made on first use.
void StartSkinAnimation(QLabel* icon, SkinAnimation kind);
// Stops whatever runs on `icon` and clears it.
void StopSkinAnimation(QLabel* icon);
bool SkinAnimationRunning(const QLabel* icon);
// `kind` runs on `icon` exactly while the icon is on screen: from every show to every hide.
void AnimateWhileShown(QLabel* icon, SkinAnimation kind);

// One frame of "search_move": `icon` (or, without it, a drawn magnifier) on a small circle
// around the middle of a `size` canvas, `turn` (0 to 1) of the way round.
QPixmap SearchMoveFrame(const QPixmap& icon, QSize size, qreal turn);
