// The search page: a keyword goes to the link server's search, the rows come back through
// ShowResults, and a result's download button opens its share link on the add-link page.
// UI thread only.
#pragma once
#include <vector>

#include <QPixmap>
#include <QPointer>

#include "DAL/Pages.h"
#include "DAL/ShareRecords.h"

class AdapterListView;
class HomeListAdapter;
class QLabel;
class QLineEdit;
class QPushButton;
class QVariantAnimation;
class QWidget;

class UIHome : public IHomePage {
 public:
  static UIHome& Instance();

  // Fills `page` with the search page's layout and binds its controls; registers the page for
  // the search worker's results.
  void Init(QWidget* page);
  // Starts a search for the input's text; false when none was posted (a share link was typed).
  bool OnSearch();
  // The search worker's rows (one message row when nothing was found or the search failed).
  void ShowResults(const std::vector<SearchResultItem>& list) override;

  HomeListAdapter* Adapter() const;
  // The searching state: the panel shown, the icon animated, the input and button disabled.
  bool Searching() const;

 private:
  UIHome() = default;
  // The animation "search_move" on the searching icon.
  void StartSearchMove();
  void StopSearchMove();

  QPointer<QWidget> page_;
  QPointer<QLineEdit> input_;
  QPointer<QPushButton> button_;
  QPointer<QWidget> listNull_;
  QPointer<AdapterListView> listView_;
  QPointer<QWidget> searching_;
  QPointer<QLabel> searchingIcon_;
  QPointer<HomeListAdapter> adapter_;
  QPointer<QVariantAnimation> searchMove_;
};

// One frame of "search_move": `icon` (or, without it, a drawn magnifier) on a small circle
// around the middle of a `size` canvas, `turn` (0 to 1) of the way round.
QPixmap SearchMoveFrame(const QPixmap& icon, QSize size, qreal turn);
