#include "trayicon/SWkeWebkit.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QHostAddress>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>

#include "UIAdapter/PendingPages.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/Settings.h"

namespace {

// The CA that the CaBundle setting adds to the trusted ones (tests, private set-ups); the
// engine keeps its own store, so a chain ending in exactly this certificate is accepted here.
QList<QSslCertificate> ExtraCa() {
  const std::string& file = GetSettings().CaBundle;
  if (file.empty()) return {};
  return QSslCertificate::fromPath(QString::fromStdString(file), QSsl::Pem);
}

X509* ToX509(const QSslCertificate& cert) {
  const QByteArray der = cert.toDer();
  const unsigned char* at = reinterpret_cast<const unsigned char*>(der.constData());
  return d2i_X509(nullptr, &at, der.size());
}

// True when `chain` (leaf first) verifies up to one of `roots` alone and the leaf names `host`.
bool ChainsTo(const QList<QSslCertificate>& chain, const QList<QSslCertificate>& roots, const QString& host) {
  if (chain.isEmpty() || roots.isEmpty()) return false;
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* middle = sk_X509_new_null();
  X509* leaf = ToX509(chain.first());
  for (const QSslCertificate& root : roots)
    if (X509* r = ToX509(root)) {
      X509_STORE_add_cert(store, r);
      X509_free(r);
    }
  for (qsizetype i = 1; i < chain.size(); ++i)
    if (X509* c = ToX509(chain[i])) sk_X509_push(middle, c);
  bool ok = false;
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (leaf && ctx && X509_STORE_CTX_init(ctx, store, leaf, middle) == 1) {
    const QByteArray name = host.toUtf8();
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    if (QHostAddress().setAddress(host))
      X509_VERIFY_PARAM_set1_ip_asc(param, name.constData());
    else
      X509_VERIFY_PARAM_set1_host(param, name.constData(), name.size());
    ok = X509_verify_cert(ctx) == 1;
  }
  X509_STORE_CTX_free(ctx);
  X509_free(leaf);
  sk_X509_pop_free(middle, X509_free);
  X509_STORE_free(store);
  return ok;
}

}  // namespace

WkePage::WkePage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent), extraCa_(ExtraCa()) {
  connect(this, &QWebEnginePage::certificateError, this, [this](QWebEngineCertificateError error) {
    // A chain the engine does not know the root of, verified here against the extra CA alone
    // (host name included); every other certificate fault stays fatal.
    if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
        ChainsTo(error.certificateChain(), extraCa_, error.url().host())) {
      error.acceptCertificate();
      return;
    }
    error.rejectCertificate();
  });
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    QWebEngineView* view = onNewNav ? onNewNav(FromQ(request.requestedUrl().toString())) : nullptr;
    if (view && view->page()) request.openIn(view->page());
  });
}

bool WkePage::IsAllowedScheme(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool WkePage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) { return IsAllowedScheme(url); }

QWebEnginePage* WkePage::createWindow(WebWindowType) { return nullptr; }

void WkePage::javaScriptAlert(const QUrl&, const QString&) {}
bool WkePage::javaScriptConfirm(const QUrl&, const QString&) { return false; }
bool WkePage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

SWkeWebkit::SWkeWebkit(QWidget* parent, QWebEngineProfile* profile) : QWebEngineView(parent) {
  setObjectName(QStringLiteral("blink"));
  if (!profile) profile = AppWebProfile();
  page_ = new WkePage(profile, this);
  setPage(page_);
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(page_, &QWebEnginePage::titleChanged, this, &SWkeWebkit::TitleChanged);
  // Downloads are refused; the profile may be shared, so any view refusing is enough.
  connect(profile, &QWebEngineProfile::downloadRequested, this, [](QWebEngineDownloadRequest* download) {
    if (download->state() == QWebEngineDownloadRequest::DownloadRequested) download->cancel();
  });
}

SWkeWebkit::~SWkeWebkit() {
  // The page must go before the view that shows it.
  setPage(nullptr);
  delete page_;
}

void SWkeWebkit::LoadURL(const std::wstring& url) {
  url_ = url;
  const QUrl address(ToQ(url));
  if (WkePage::IsAllowedScheme(address)) page_->load(address);
}
