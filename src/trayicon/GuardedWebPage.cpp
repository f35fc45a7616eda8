#include "trayicon/GuardedWebPage.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QHostAddress>
#include <QSslCertificate>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include "UIAdapter/Shell.h"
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


GuardedWebPage::GuardedWebPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  QWebEngineSettings* s = settings();
  s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  // A chain the engine does not know the root of, verified here against the CaBundle CA alone
  // (host name included), as the HTTP client trusts it; every other certificate fault stays fatal.
  connect(this, &QWebEnginePage::certificateError, this, [extraCa = ExtraCa()](QWebEngineCertificateError error) {
    if (error.type() == QWebEngineCertificateError::CertificateAuthorityInvalid &&
        ChainsTo(error.certificateChain(), extraCa, error.url().host())) {
      error.acceptCertificate();
      return;
    }
    error.rejectCertificate();
  });
  // Downloads of this page are refused whoever else listens on the shared profile.
  connect(profile, &QWebEngineProfile::downloadRequested, this, [this](QWebEngineDownloadRequest* download) {
    if (download && download->page() == this) download->cancel();
  });
}

bool GuardedWebPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
  // about:blank is where every page starts.
  return IsWebAddress(url.toString()) || url == QUrl(QStringLiteral("about:blank"));
}

// New windows are refused (handing back this page instead wedges a script's window.open).
QWebEnginePage* GuardedWebPage::createWindow(WebWindowType) { return nullptr; }

void GuardedWebPage::javaScriptAlert(const QUrl&, const QString&) {}

bool GuardedWebPage::javaScriptConfirm(const QUrl&, const QString&) { return false; }

bool GuardedWebPage::javaScriptPrompt(const QUrl&, const QString&, const QString&, QString*) { return false; }

void GuardedWebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {}
