// The search page: a keyword goes to the link server's search, the rows come back through
// ShowResults, and a result's download button opens its share link on the add-link page.
// UI thread only.
#pragma once
#include <vector>

#include <QPointer>

#include "DAL/Pages.h"
#include "DAL/ShareRecords.h"
#include "UIAdapter/SkinAnimation.h"

class AdapterListView;
class HomeListAdapter;
class QLabel;
class QLineEdit;
class QPushButton;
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

  QPointer<QWidget> page_;
  QPointer<QLineEdit> input_;
  QPointer<QPushButton> button_;
  QPointer<QWidget> listNull_;
  QPointer<AdapterListView> listView_;
  QPointer<QWidget> searching_;
  QPointer<QLabel> searchingIcon_;
  QPointer<HomeListAdapter> adapter_;
};
