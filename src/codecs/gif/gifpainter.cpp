/*
 * Plays an animated GIF: a TGIFPainter walks the frames, waits each frame's delay, and composes
 * each frame according to its disposal method. It runs either inline on the painting thread or,
 * with goAsync, on its own thread. In async mode every drawing step goes through
 * TGIFImage::SyncCall, which queues the step and blocks the painter until the painting thread runs
 * it in ServeRequests. Stopping sets stopped_, wakes the delay wait and the queue, then serves
 * requests until ended_ before joining. PaintInto chooses between drawing frame 0 directly,
 * copying the cached fullBitmap_, and starting a new painter.
 */
#include "codecs/gif/gifpainter.h"

#include <algorithm>

#include "codecs/gif/gifdraw.h"

using gifdetail::FillRect;
using gifdetail::MakeDeviceBitmap;
using gifdetail::PlacedRect;
using gifdetail::StretchCopy;

TGIFPainter::TGIFPainter(TGIFImage& image, TBitmap& target, const TRect& rect, uint16_t options, bool async)
    : image_(image), target_(target), rect_(rect), options_(options), async_(async)
{
    // Only options_ loses these bits; async_ keeps the value passed in.
    if (image.Count() <= 1) options_ &= uint16_t(~(goAsync | goAnimate));
    speed_ = image.AnimationSpeed;
    // Background colour of disposal 2.
    if (image.AnimationBackground != clNone)
        background_ = ResolveColor(image.AnimationBackground) & 0xFFFFFF;
    else if (image.GlobalColorMap().Count() == 0)
        background_ = clWhite;
    else
        background_ =
            image.GlobalColorMap().Color(std::min(image.BackgroundColorIndex(), image.GlobalColorMap().Count() - 1));
    // The disposal methods of every frame are scanned up front, because the backing bitmaps are
    // only needed when some frame restores.
    bool dispose2 = false, dispose3 = false;
    for (int i = 0; i < image.Count(); ++i) {
        if (auto* gce = image.Frame(i).GraphicControlExtension()) {
            dispose2 = dispose2 || gce->Disposal() == 2;
            dispose3 = dispose3 || gce->Disposal() == 3;
        }
    }
    bool clearOnLoop = options_ & goClearOnLoop;
    if (dispose2 || dispose3 || clearOnLoop) {
        // Both bitmaps are seeded with what the target shows under rect. Without them, PaintFrame
        // draws straight onto the target.
        backup_ = MakeDeviceBitmap(rect.Width(), rect.Height());
        buffer_ = MakeDeviceBitmap(rect.Width(), rect.Height());
        StretchCopy(target_, rect_, *backup_, Local());
        if ((dispose2 || clearOnLoop) && (options_ & goTransparent)) {
            // A copy of the original background, used with transparency to put back what was under
            // the image instead of a flat colour.
            backgroundCopy_ = MakeDeviceBitmap(rect.Width(), rect.Height());
            StretchCopy(target_, rect_, *backgroundCopy_, Local());
        }
    }
}

void TGIFPainter::Start()
{
    // The thread uses this object, so the destructor joins before members go away.
    thread_ = std::thread([this] { Execute(); });
}

void TGIFPainter::Stop()
{
    stopped_ = true;
    // Notifying under waitLock_ means a Wait that has just checked stopped_ is already asleep when
    // it is woken, so the wake-up is not lost.
    std::lock_guard<std::mutex> lock(waitLock_);
    wake_.notify_all();
}

void TGIFPainter::Join()
{
    Stop();
    if (thread_.joinable()) thread_.join();
}

void TGIFPainter::Execute()
{
    try {
        Run();
    } catch (...) {
        // The exception is kept here rather than escaping the thread.
        error_ = std::current_exception();
    }
    activeFrame_ = -1;
    {
        // ended_ is set under the queue mutex and announced on the queue's condition, which is
        // what StopPainting and PaintInto wait on.
        std::lock_guard<std::mutex> lock(image_.requests_->mutex);
        ended_ = true;
    }
    image_.requests_->cond.notify_all();
}

void TGIFPainter::Run()
{
    // Without a loop extension there is one pass. prevDisposal starts at 1, as if the previous
    // frame left its pixels.
    int loopsLeft = 1, loopStart = 0, prevDisposal = 1;
    bool loopSeen = false, first = true;
    int delayUnits = 0;
    int prevWait = 0;
    auto last = std::chrono::steady_clock::now();
    // A loopsLeft of -1 is never decremented, so only stopping ends the loop.
    for (int cycle = 0; (loopsLeft != 0 || (options_ & goLoopContinously)) && !stopped_; ++cycle) {
        activeFrame_ = loopStart;
        // The first frame is drawn even without goAnimate.
        while ((options_ & goAnimate || first) && activeFrame_ < image_.Count() && !stopped_) {
            const TGIFSubImage& frame = image_.Frame(activeFrame_);
            if (frame.Empty()) break;
            // The async first frame skips the delay, so PaintInto's wait for Started ends quickly.
            // Later frames wait out the previous frame's delay.
            if (!(first && async_)) {
                prevWait = Wait(delayUnits, last, prevWait);
                if (stopped_) break;
            }
            last = std::chrono::steady_clock::now();
            first = false;
            int disposal = frame.GraphicControlExtension() ? frame.GraphicControlExtension()->Disposal() : 1;
            // The first NS loop extension sets the count and the frame later passes restart from.
            // Example: Loops 0 when not async leaves loopsLeft 0, so there is one pass unless
            // goLoopContinously is set.
            if (!loopSeen) {
                for (auto& ext : const_cast<TGIFSubImage&>(frame).Extensions()) {
                    if (auto* loop = dynamic_cast<TGIFAppExtNSLoop*>(ext.get())) {
                        loopSeen = true;
                        loopsLeft = loop->Loops;
                        loopStart = activeFrame_;
                        if ((loopsLeft == 0 || (options_ & goLoopContinously)) && async_) loopsLeft = -1;
                        break;
                    }
                }
            }
            const int index = activeFrame_;
            // With goClearOnLoop, the loop's first frame clears its area first, on the first pass
            // as well.
            const bool restore = (options_ & goClearOnLoop) && index == loopStart;
            auto paint = [&] { PaintFrame(index, disposal, prevDisposal, restore); };
            // In async mode the step runs on the painting thread, and the painter blocks until it
            // is done or stopping.
            if (async_)
                image_.SyncCall(paint, stopped_);
            else
                paint();
            prevDisposal = disposal;
            // This frame's delay is waited before the next frame.
            delayUnits = frame.GraphicControlExtension() ? frame.GraphicControlExtension()->Delay() : 0;
            ++activeFrame_;
            if (!(options_ & goAnimate)) break;
        }
        if (loopsLeft > 0) --loopsLeft;
        if (!((options_ & goAnimate) && (options_ & goLoop))) break;
    }
}

// Waits for the frame delay; returns the time waited in milliseconds.
int TGIFPainter::Wait(int units, std::chrono::steady_clock::time_point last, int prevWait)
{
    // A delay of 0 becomes 10 units and the minimum is 3. Without async, the maximum is 1000.
    if (units == 0) units = 10;
    if (units < 3) units = 3;
    if (!async_ && units > 1000) units = 1000;
    auto now = std::chrono::steady_clock::now();
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    int64_t ms;
    if (speed_ < 1) {
        ms = async_ ? -1 : 12000;
    } else {
        // Half the time overrun since the last wait is subtracted. Example: 10 units, 130 ms
        // elapsed, prevWait 120 and speed 100 give (120-5)*100/100 = 115 ms. Speed 200 halves the
        // wait.
        ms = (int64_t(units) * 12 - (elapsed - prevWait) / 2) * 100 / speed_;
        if (ms > 12000000) ms = 12000;
    }
    // A wait of zero or less is skipped. With speed below 1 in async mode, the -1 means waiting
    // until stopped.
    if (ms == 0 || (ms < 0 && speed_ >= 1)) return 0;
    std::unique_lock<std::mutex> lock(waitLock_);
    if (ms < 0)
        wake_.wait(lock, [this] { return stopped_.load(); });
    else
        wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopped_.load(); });
    // Returns the planned wait, even if a stop ended it early.
    return int(ms < 0 ? 0 : ms);
}

void TGIFPainter::RestoreArea(const TRect& area)
{
    if (!backup_) return;
    // The original background is copied back when it was saved and transparency is on; otherwise
    // the area is filled with background_.
    if (backgroundCopy_ && (options_ & goTransparent))
        StretchCopy(*backgroundCopy_, area, *backup_, area);
    else
        FillRect(*backup_, area, background_);
}

// Runs on the painting thread (the one that called PaintInto).
void TGIFPainter::PaintFrame(int index, int disposal, int prevDisposal, bool restoreFirst)
{
    const TGIFSubImage& frame = image_.Frame(index);
    const bool transparent = options_ & goTransparent, tile = options_ & goTile;
    // With no backing bitmaps, every frame is drawn over the previous ones directly on the target.
    if (!backup_) {
        DrawGIFFrame(image_, frame, target_, rect_, transparent, tile);
        started_ = true;
        return;
    }
    const TRect local = Local();
    const TRect area = PlacedRect(image_, frame, local);
    if (restoreFirst) RestoreArea(area);
    switch (disposal) {
    case 0:
    case 1:
    case 2:
        // backup_ holds the composed picture. Disposal 2 clears its area only in backup_, so the
        // target keeps showing the frame until the next copy.
        DrawGIFFrame(image_, frame, *backup_, local, transparent, tile);
        StretchCopy(*backup_, local, target_, rect_);
        if (disposal == 2) RestoreArea(area);
        break;
    case 3:
        // When the previous frame kept its pixels, drawing on the target alone leaves backup_ at
        // the earlier state, so the next frame composed there drops this one.
        if (prevDisposal == 0 || prevDisposal == 1) {
            DrawGIFFrame(image_, frame, target_, rect_, transparent, tile);
        } else {
            StretchCopy(*backup_, local, *buffer_, local);
            DrawGIFFrame(image_, frame, *buffer_, local, transparent, tile);
            StretchCopy(*buffer_, local, target_, rect_);
        }
        break;
    // Other disposal values draw nothing, yet still count as started.
    default: break;
    }
    started_ = true;
}

// ================================================== TGIFImage: painting

void TGIFImage::SyncCall(const std::function<void()>& fn, const std::atomic<bool>& stopped)
{
    // req lives on the painter's stack, so it must leave the queue or be done before this returns.
    TGIFPaintQueue::Request req {&fn, false, nullptr};
    std::unique_lock<std::mutex> lock(requests_->mutex);
    requests_->pending.push_back(&req);
    requests_->cond.notify_all();
    requests_->cond.wait(lock, [&] { return req.done || stopped.load(); });
    if (!req.done) {
        auto it = std::find(requests_->pending.begin(), requests_->pending.end(), &req);
        if (it != requests_->pending.end()) {
            // The step is dropped unrun, and no error is raised.
            requests_->pending.erase(it);  // never served: the painter is stopping
            return;
        }
        // ServeRequests has already taken req and will write to it, so returning now would leave
        // it writing to a dead object.
        requests_->cond.wait(lock, [&] { return req.done; });  // being served right now
    }
    // The error reaches Execute on the painter thread.
    if (req.error) std::rethrow_exception(req.error);
}

bool TGIFImage::ServeRequests()
{
    TGIFPaintQueue::Request* req;
    {
        std::lock_guard<std::mutex> lock(requests_->mutex);
        if (requests_->pending.empty()) return false;
        req = requests_->pending.front();
        requests_->pending.pop_front();
    }
    std::exception_ptr error;
    try {
        (*req->fn)();
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(requests_->mutex);
        req->error = error;
        req->done = true;
    }
    requests_->cond.notify_all();
    return true;
}

bool TGIFImage::Painting() const
{
    // A painter that has ended but not yet been reset counts as not painting.
    return painter_ && !painter_->Ended();
}

void TGIFImage::StopPainting()
{
    if (!painter_) return;
    painter_->Stop();
    {
        std::lock_guard<std::mutex> lock(requests_->mutex);
        // This wakes a painter blocked in SyncCall so it sees stopped_.
        requests_->cond.notify_all();
    }
    // Serve what the painter still asks for until its thread has ended.
    while (!painter_->Ended()) {
        if (ServeRequests()) continue;
        std::unique_lock<std::mutex> lock(requests_->mutex);
        // The 5 ms timeout bounds each wait, in case a notification comes between the check and
        // the wait.
        requests_->cond.wait_for(lock, std::chrono::milliseconds(5),
                                 [&] { return !requests_->pending.empty() || painter_->Ended(); });
    }
    painter_->Join();
    painter_.reset();
    // The cache holds a half-played animation state, so it is dropped.
    fullBitmap_.reset();
}

void TGIFImage::PaintInto(TCanvas& canvas, const TRect& rect)
{
    // A paint already in progress on this image, or an image with no frames, draws nothing. Reset
    // clears the flag on every exit path.
    if (drawing_ || frames_.empty()) return;
    drawing_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset {drawing_};
    TBitmap& target = canvas.Bitmap();
    const bool transparent = PaintOptions & goTransparent, tile = PaintOptions & goTile;
    // One frame, or no animation, draws frame 0 fresh on every paint.
    if (frames_.size() == 1 || !(PaintOptions & goAnimate)) {
        DrawGIFFrame(*this, *frames_[0], target, rect, transparent, tile);
        return;
    }
    const TRect screen {0, 0, screenWidth_, screenHeight_};
    // While a painter fills fullBitmap_, each paint copies its current state.
    if (fullBitmap_ && !(PaintOptions & goDirectDraw)) {
        StretchCopy(*fullBitmap_, screen, target, rect);
        return;
    }
    if (painter_ && &painter_->Target() == &target && painter_->Rect().Left == rect.Left &&
        painter_->Rect().Top == rect.Top && painter_->Rect().Right == rect.Right &&
        painter_->Rect().Bottom == rect.Bottom)
        return;
    // A different target or rect replaces the old painter.
    StopPainting();
    TBitmap* paintTarget = &target;
    TRect paintRect = rect;
    // The painter draws into a screen-sized bitmap seeded from the target, which is scaled back on
    // copy.
    if (!(PaintOptions & goDirectDraw)) {
        ImagePalette();  // the full bitmap takes the image's palette: a file without one fails here
        fullBitmap_ = MakeDeviceBitmap(screenWidth_, screenHeight_);
        StretchCopy(target, rect, *fullBitmap_, screen);
        paintTarget = fullBitmap_.get();
        paintRect = screen;
    }
    const bool async = PaintOptions & goAsync;
    painter_ = std::make_unique<TGIFPainter>(*this, *paintTarget, paintRect, PaintOptions, async);
    if (!async) {
        // Without async the whole animation, delays included, runs before this returns.
        painter_->Execute();
        painter_.reset();
        return;
    }
    painter_->Start();
    // With direct draw, queued steps run only when this thread calls ServeRequests.
    if (PaintOptions & goDirectDraw) return;
    // Requests are served until the first frame is drawn, so the copy below shows it.
    while (!painter_->Started() && !painter_->Stopped() && !painter_->Ended()) {
        if (ServeRequests()) continue;
        std::unique_lock<std::mutex> lock(requests_->mutex);
        requests_->cond.wait_for(lock, std::chrono::milliseconds(5),
                                 [&] { return !requests_->pending.empty() || painter_->Ended(); });
    }
    StretchCopy(*fullBitmap_, screen, target, rect);
}
