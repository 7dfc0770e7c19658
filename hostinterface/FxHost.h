#pragma once

// What crosses between the effect host (with its utilities library
// libFxHostUtils) and an effect plug-in: the host's records, the host calls a
// plug-in makes, and the plug-in's four entry points. Any host built against
// this header matches any plug-in built against it.

#include <cstdint>
#include <vector>

#define FXHOST_API __attribute__((visibility("default")))

struct Point {
    double x;
    double y;
};

// A panel's outline. The plug-in only asks for the centroid.
class FXHOST_API Shape {
  public:
    Shape();
    // A triangular panel given by its three corners.
    Shape(const Point& a, const Point& b, const Point& c);

    const Point& getCentroid() const;
    const Point& getVertex(int index) const;
    static constexpr int kVertexCount = 3;

    // Turns the shape by `degrees` counter-clockwise around `origin`.
    void rotate(double degrees, const Point& origin);

  private:
    Point vertices[kVertexCount];
    Point centroid;
};

struct LayoutPanel {
    int panelId;
    Shape* shape;
};

struct LayoutData {
    int nPanels;
    LayoutPanel* panels;
    int rotation;
};

struct FrameSlice_t {
    std::vector<int> panelIds;
};

struct RGB_t {
    int red;
    int green;
    int blue;
};

// One colour command for one panel.
struct PanelOutput_t {
    int panelId;
    int red;
    int green;
    int blue;
    int transTime;
};

// Host calls (provided by libFxHostUtils).
FXHOST_API LayoutData* getLayoutData();
FXHOST_API void rotateVelmarPanels(LayoutData* layout, int* rotation);
FXHOST_API void getFrameSlicesFromLayoutForTriangle(LayoutData* layout, FrameSlice_t** slices,
                                                    int* nSlices, int rotation);
FXHOST_API void getColorPalette(RGB_t** palette, int* nColors);
FXHOST_API void enableFft(uint16_t nBins);
FXHOST_API uint8_t* getFftBins();

// Plug-in entry points, looked up by the host under these plain names.
extern "C" {
typedef int (*RegisterPluginFn)(char* descriptor);
typedef int (*InitPluginFn)();
typedef void (*GetPluginFrameFn)(PanelOutput_t* frames, int* nFrames, int unused);
typedef void (*PluginCleanupFn)();
}
