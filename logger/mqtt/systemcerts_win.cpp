#include "logger/mqtt/systemcerts_win.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace
{

QString windowsError(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString s =
        n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("error %1").arg(code);
    if (text)
        LocalFree(text);
    return s;
}

QString opensslError()
{
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return QStringLiteral("unknown error");
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return QString::fromUtf8(text);
}

// Every certificate of the ROOT store into the context's trust store. One
// that OpenSSL cannot parse is left out rather than failing the others.
bool addRootStore(SSL_CTX *ctx, QString *error)
{
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        *error = QStringLiteral("cannot read the Windows certificate store (ROOT): %1")
                     .arg(windowsError(GetLastError()));
        return false;
    }
    X509_STORE *trust = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
        const unsigned char *der = c->pbCertEncoded;
        X509 *x = d2i_X509(nullptr, &der, long(c->cbCertEncoded));
        if (!x)
            continue;
        X509_STORE_add_cert(trust, x); // a duplicate is refused harmlessly
        X509_free(x);
    }
    ERR_clear_error();
    CertCloseStore(store, 0);
    return true;
}

} // namespace

SSL_CTX *windowsStoreTlsContext(const QByteArray &host, const QString &certFile,
                                const QString &keyFile, QString *error)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        *error = QStringLiteral("cannot make a TLS context: %1").arg(opensslError());
        return nullptr;
    }
    auto fail = [&](const QString &why) {
        *error = why;
        SSL_CTX_free(ctx);
        return nullptr;
    };
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    if (!addRootStore(ctx, error)) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The library checks the broker's name only in a context of its own
    // making; here the context does, through its verify parameters.
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    const int named = X509_VERIFY_PARAM_set1_ip_asc(param, host.constData()) == 1
                          ? 1
                          : X509_VERIFY_PARAM_set1_host(param, host.constData(), 0);
    if (named != 1)
        return fail(QStringLiteral("cannot check the broker's name %1: %2")
                        .arg(QString::fromUtf8(host), opensslError()));
    ERR_clear_error(); // a name that is not an address leaves an error behind
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!certFile.isEmpty()) {
        // OpenSSL opens a UTF-8 name with the wide calls on Windows, so
        // any folder name works, not only the code page's.
        if (SSL_CTX_use_certificate_chain_file(ctx, certFile.toUtf8().constData()) != 1)
            return fail(QStringLiteral("cannot load the client certificate %1: %2")
                            .arg(certFile, opensslError()));
        const QString &key = keyFile.isEmpty() ? certFile : keyFile;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.toUtf8().constData(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1)
            return fail(
                QStringLiteral("cannot load the client key %1: %2").arg(key, opensslError()));
    }
    return ctx;
}
