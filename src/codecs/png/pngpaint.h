// Painting a decoded PNG image into a canvas.
#pragma once

class TPNGObject;
class TCanvas;
struct TRect;

// Paints the picture's decoded image into rect of the canvas's bitmap, with
// its transparency; nothing when there is no decoded image.
void PaintPNG(TPNGObject& png, TCanvas& canvas, const TRect& rect);
