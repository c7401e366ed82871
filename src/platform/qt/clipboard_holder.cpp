// miniaro-clipboard: owns the X11 clipboard with one image and serves it to
// other programs until one of them takes the clipboard. Started detached by
// the batch program; see holder_protocol.h for the descriptors and the report.

#include "holder_protocol.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void Silent(QtMsgType, const QMessageLogContext&, const QString&) { }

void Report(char result)
{
    while (write(kHolderStatusFd, &result, 1) < 0 && errno == EINTR) { }
    close(kHolderStatusFd);
}

bool ParseLength(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    value = v;
    return true;
}

bool ReadAt(int fd, QByteArray& out, uint64_t offset, uint64_t size)
{
    out.resize(static_cast<qsizetype>(size));
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

enum class TOwner { us, other, none };

// Who owns the clipboard according to the X server. Qt's own view can be
// wrong when several holders start at once: the server ignores a
// SetSelectionOwner whose timestamp is older than the current owner's, and
// Qt then still believes it owns the selection.
TOwner ClipboardOwner(xcb_connection_t* connection, xcb_atom_t clipboard)
{
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, clipboard), nullptr), &std::free);
    if (!reply || reply->owner == XCB_NONE) return TOwner::none;
    // Every window id this connection creates lies in its resource range.
    const xcb_setup_t* setup = xcb_get_setup(connection);
    return (reply->owner & ~setup->resource_id_mask) == setup->resource_id_base ? TOwner::us : TOwner::other;
}

xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

int main(int argc, char** argv)
{
    // A holder that cannot reach the display is aborted by Qt; that must not
    // leave core files behind.
    rlimit noCore {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    int32_t pid = static_cast<int32_t>(getpid());
    if (write(kHolderStatusFd, &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) return 1;

    uint64_t pngLen = 0, bmpLen = 0;
    struct stat st { };
    if (argc != 3 || !ParseLength(argv[1], pngLen) || !ParseLength(argv[2], bmpLen) || fstat(kHolderDataFd, &st) != 0 ||
        pngLen > static_cast<uint64_t>(st.st_size) || bmpLen != static_cast<uint64_t>(st.st_size) - pngLen) {
        Report('0');
        return 1;
    }
    QByteArray png, bmp;
    if (!ReadAt(kHolderDataFd, png, 0, pngLen) || !ReadAt(kHolderDataFd, bmp, pngLen, bmpLen)) {
        Report('0');
        return 1;
    }
    close(kHolderDataFd);

    qInstallMessageHandler(Silent);
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);
    QGuiApplication::setQuitOnLastWindowClosed(false);

    auto mime = std::make_unique<QMimeData>();
    if (!png.isEmpty()) mime->setData("image/png", png);
    if (!bmp.isEmpty()) {
        mime->setData("image/bmp", bmp);
        mime->setData("image/x-bmp", bmp);
    }
    auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    xcb_atom_t clipboardAtom =
        connection != nullptr ? InternAtom(connection, "CLIPBOARD") : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    if (clipboardAtom == XCB_ATOM_NONE) {
        Report('0');
        return 1;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(mime.release(), QClipboard::Clipboard);  // the clipboard owns it now
    switch (ClipboardOwner(connection, clipboardAtom)) {
    case TOwner::us: Report('1'); break;
    case TOwner::other:
        // Another program set the clipboard at the same moment, with a later
        // timestamp: the image was placed and at once replaced.
        Report('1');
        return 0;
    case TOwner::none: Report('0'); return 1;
    }

    // Done once another program owns the clipboard. The change signal comes
    // from the XFixes selection events; the timer covers servers without them
    // and changes Qt does not see.
    auto checkOwner = [clipboard, connection, clipboardAtom]() {
        if (!clipboard->ownsClipboard() || ClipboardOwner(connection, clipboardAtom) != TOwner::us)
            QCoreApplication::quit();
    };
    QObject::connect(clipboard, &QClipboard::changed, &app, [checkOwner](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) checkOwner();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, checkOwner);
    poll.start(1000);
    return app.exec();
}
