/* Puts a CA certificate (PEM or DER) into the ROOT store of the Wine prefix
 * the tests run in, or takes it out again, so that the logger's use of the
 * system's certificates is tried against a CA of the test's own.
 *
 *   addroot add FILE | addroot remove FILE
 *
 * Exit status 0 when done, 1 otherwise (with a message on stderr). */
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static BYTE *readAll(const wchar_t *path, DWORD *size)
{
    FILE *f = _wfopen(path, L"rb");
    BYTE *data;
    long n;
    if (!f)
        return NULL;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fseek(f, 0, SEEK_SET);
    data = n > 0 ? malloc((size_t)n) : NULL;
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (DWORD)n;
    return data;
}

/* PEM to DER; DER passes through. */
static BYTE *toDer(const BYTE *text, DWORD size, DWORD *derSize)
{
    BYTE *der;
    DWORD n = 0;
    if (!CryptStringToBinaryA((const char *)text, size, CRYPT_STRING_BASE64HEADER, NULL, &n, NULL,
                              NULL)) {
        der = malloc(size);
        if (der)
            memcpy(der, text, size);
        *derSize = size;
        return der;
    }
    der = malloc(n);
    if (der && !CryptStringToBinaryA((const char *)text, size, CRYPT_STRING_BASE64HEADER, der, &n,
                                     NULL, NULL)) {
        free(der);
        return NULL;
    }
    *derSize = n;
    return der;
}

int wmain(int argc, wchar_t **argv)
{
    DWORD size = 0, derSize = 0;
    BYTE *text, *der;
    HCERTSTORE store;
    PCCERT_CONTEXT cert, found;
    BOOL ok;
    int add;
    if (argc != 3 || (wcscmp(argv[1], L"add") != 0 && wcscmp(argv[1], L"remove") != 0)) {
        fprintf(stderr, "usage: addroot add|remove FILE\n");
        return 1;
    }
    add = wcscmp(argv[1], L"add") == 0;
    text = readAll(argv[2], &size);
    der = text ? toDer(text, size, &derSize) : NULL;
    cert = der ? CertCreateCertificateContext(X509_ASN_ENCODING, der, derSize) : NULL;
    if (!cert) {
        fprintf(stderr, "addroot: %ls is not a certificate\n", argv[2]);
        return 1;
    }
    store = CertOpenSystemStoreW(0, L"ROOT");
    if (!store) {
        fprintf(stderr, "addroot: cannot open the ROOT store (error %lu)\n", GetLastError());
        return 1;
    }
    if (add) {
        ok = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    } else {
        found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, NULL);
        ok = found ? CertDeleteCertificateFromStore(found) : TRUE;
    }
    if (!ok)
        fprintf(stderr, "addroot: cannot %ls %ls (error %lu)\n", argv[1], argv[2], GetLastError());
    CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    free(der);
    free(text);
    return ok ? 0 : 1;
}
