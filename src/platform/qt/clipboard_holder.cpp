// miniaro-clipboard: owns the X11 clipboard with one image and serves it to
// other programs until one of them takes the clipboard. Started detached by
// libminiaro_qt.so; see export.h for the descriptors and the report.

#include "holder_protocol.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void Silent(QtMsgType, const QMessageLogContext&, const QString&) {}

void Report(char result)
{
    while (write(kHolderStatusFd, &result, 1) < 0 && errno == EINTR) {
    }
    close(kHolderStatusFd);
}

bool ParseLength(const char* text, uint64_t& value)
{
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-')
        return false;
    value = v;
    return true;
}

bool ReadAt(int fd, QByteArray& out, uint64_t offset, uint64_t size)
{
    out.resize(static_cast<qsizetype>(size));
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    // A holder that cannot reach the display is aborted by Qt; that must not
    // leave core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    int32_t pid = static_cast<int32_t>(getpid());
    if (write(kHolderStatusFd, &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid)))
        return 1;

    uint64_t pngLen = 0, bmpLen = 0;
    struct stat st{};
    if (argc != 3 || !ParseLength(argv[1], pngLen) || !ParseLength(argv[2], bmpLen) ||
        fstat(kHolderDataFd, &st) != 0 || pngLen > static_cast<uint64_t>(st.st_size) ||
        bmpLen != static_cast<uint64_t>(st.st_size) - pngLen) {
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
    if (!png.isEmpty())
        mime->setData("image/png", png);
    if (!bmp.isEmpty()) {
        mime->setData("image/bmp", bmp);
        mime->setData("image/x-bmp", bmp);
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setMimeData(mime.release(), QClipboard::Clipboard);  // the clipboard owns it now
    if (!clipboard->ownsClipboard()) {
        Report('0');
        return 1;
    }
    Report('1');

    // Done once another program owns the clipboard. The change signal comes
    // from the XFixes selection events; the timer covers servers without them.
    auto checkOwner = [clipboard]() {
        if (!clipboard->ownsClipboard())
            QCoreApplication::quit();
    };
    QObject::connect(clipboard, &QClipboard::changed, &app, [checkOwner](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard)
            checkOwner();
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, checkOwner);
    poll.start(2000);
    return app.exec();
}
