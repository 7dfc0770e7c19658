/*
 * Turns the JSON text of a layout file into the structures a plug-in reads. Loading first empties
 * the layout, then checks and stores one section after another; a refusal empties it again, so no
 * half-read layout remains. The panels come before the slices, whose ids are checked against them.
 * `layout` points into `panels`, and those point into `shapes`, so the pointers are taken only
 * when both vectors have their final size.
 */
#include "platform/fxhost/HostLayout.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/fxhost/Palette.h"

namespace fxhost {

namespace {

using nlohmann::json;

constexpr double kPi = 3.14159265358979323846;
// Coordinates beyond this are a mistake in the file, and would make the
// slicing and drawing arithmetic meaningless.
constexpr double kMaxCoordinate = 1e6;

// `out` may be overwritten even when the value is refused, so callers must not use it after false.
bool readNumber(const json& value, double& out) {
    if (!value.is_number()) {
        return false;
    }
    out = value.get<double>();
    return std::isfinite(out) && std::fabs(out) <= kMaxCoordinate;
}

// The size is checked before the elements are read, as indexing a const array past its end is
// undefined.
bool readPoint(const json& value, Point& out) {
    return value.is_array() && value.size() == 2 && readNumber(value[0], out.x) &&
           readNumber(value[1], out.y);
}

// A number written as 2.0 is a float in JSON and is refused. `out` changes only on success.
bool readInt(const json& value, int& out) {
    if (!value.is_number_integer()) {
        return false;
    }
    // Read wide first, so that 3000000000 is refused rather than narrowed to another int.
    const long long wide = value.get<long long>();
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}

// A triangle of edge `side` around `centroid`, apex turned `orientation`
// degrees counter-clockwise from straight up.
Shape triangleAround(const Point& centroid, double orientation, double side) {
    // The distance from the centroid to a corner of an equilateral triangle. For side 1 it is
    // 0.577, and with orientation 0 the corners lie at 90, 210 and 330 degrees: (0, 0.577), (-0.5,
    // -0.289) and (0.5, -0.289).
    const double radius = side / std::sqrt(3.0);
    Point corners[3];
    for (int i = 0; i < 3; ++i) {
        const double angle = (90.0 + orientation + 120.0 * i) * kPi / 180.0;
        corners[i] =
            Point{centroid.x + radius * std::cos(angle), centroid.y + radius * std::sin(angle)};
    }
    return Shape(corners[0], corners[1], corners[2]);
}

// "vertices" wins when both forms are present; "centroid", "orientation" and "side" are then not
// looked at. `shape` is assigned only on success, and the caller puts the panel's number before
// `error`.
bool readShape(const json& panel, double defaultSide, Shape& shape, std::string& error) {
    if (panel.contains("vertices")) {
        const json& vertices = panel["vertices"];
        Point corners[3];
        if (!vertices.is_array() || vertices.size() != 3 || !readPoint(vertices[0], corners[0]) ||
            !readPoint(vertices[1], corners[1]) || !readPoint(vertices[2], corners[2])) {
            error = "\"vertices\" must be three [x, y] pairs of finite numbers";
            return false;
        }
        shape = Shape(corners[0], corners[1], corners[2]);
        return true;
    }
    if (!panel.contains("centroid")) {
        error = "needs \"vertices\" or \"centroid\"";
        return false;
    }
    Point centroid{};
    if (!readPoint(panel["centroid"], centroid)) {
        error = "\"centroid\" must be an [x, y] pair of finite numbers";
        return false;
    }
    double orientation = 0.0;
    if (panel.contains("orientation") && !readNumber(panel["orientation"], orientation)) {
        error = "\"orientation\" must be a number of degrees";
        return false;
    }
    // The panel's own side replaces the layout's, which loadText() passes in as 1 if the file
    // gives none.
    double side = defaultSide;
    if (panel.contains("side") && (!readNumber(panel["side"], side) || side <= 0.0)) {
        error = "\"side\" must be a positive number";
        return false;
    }
    shape = triangleAround(centroid, orientation, side);
    return true;
}

}  // namespace

// Resets `layout` along with the vectors, as it would otherwise keep a pointer to panels that are
// gone.
void HostLayout::clear() {
    shapes.clear();
    panels.clear();
    layout = LayoutData{0, nullptr, 0};
    layoutName.clear();
    paletteGiven = false;
    colours.clear();
    slicesGiven = false;
    givenSlices.clear();
}

bool HostLayout::loadFile(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        // loadText() is not reached here, so the earlier layout has to be dropped separately.
        clear();
        error = "cannot open layout file " + path;
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    if (!loadText(text.str(), error)) {
        // Puts the path before the reason that loadText() left in `error`.
        error = "layout file " + path + ": " + error;
        return false;
    }
    return true;
}

bool HostLayout::loadText(const std::string& text, std::string& error) {
    clear();
    json root;
    try {
        // Only the parsing is expected to throw; below, a value's type is checked before it is
        // converted.
        root = json::parse(text);
    } catch (const json::exception& e) {
        error = std::string("not valid JSON (") + e.what() + ")";
        return false;
    }
    // Returns false so that a check can refuse and leave in one statement.
    auto refuse = [this, &error](const std::string& why) {
        clear();
        error = why;
        return false;
    };
    if (!root.is_object()) {
        return refuse("the top level must be a JSON object");
    }
    // Each optional key is looked up with contains() first, because operator[] on a non-const
    // object would add a missing key as null.
    if (root.contains("name")) {
        if (!root["name"].is_string()) {
            return refuse("\"name\" must be a string");
        }
        layoutName = root["name"].get<std::string>();
    }
    int rotation = 0;
    if (root.contains("rotation") && !readInt(root["rotation"], rotation)) {
        return refuse("\"rotation\" must be an integer number of degrees");
    }
    double side = 1.0;
    if (root.contains("side") && (!readNumber(root["side"], side) || side <= 0.0)) {
        return refuse("\"side\" must be a positive number");
    }
    // An accepted layout therefore has at least one panel.
    if (!root.contains("panels") || !root["panels"].is_array() || root["panels"].empty()) {
        return refuse("\"panels\" must be a non-empty array");
    }

    std::set<int> ids;
    std::vector<int> order;
    // `shapes` and `order` grow together, so the same index means the same panel in both; `ids`
    // serves the checks for duplicates and for slices. The panel number in messages counts from 0.
    for (size_t i = 0; i < root["panels"].size(); ++i) {
        const json& panel = root["panels"][i];
        const std::string where = "panel " + std::to_string(i) + ": ";
        int id = 0;
        if (!panel.is_object() || !panel.contains("id") || !readInt(panel["id"], id)) {
            return refuse(where + "needs an integer \"id\"");
        }
        if (!ids.insert(id).second) {
            return refuse("duplicate panel id " + std::to_string(id));
        }
        Shape shape;
        std::string why;
        if (!readShape(panel, side, shape, why)) {
            return refuse(where + why);
        }
        shapes.push_back(shape);
        order.push_back(id);
    }

    if (root.contains("palette")) {
        const json& list = root["palette"];
        if (!list.is_array()) {
            return refuse("\"palette\" must be an array of \"#rrggbb\" strings");
        }
        // An empty array is accepted: the palette then counts as given but has no colours. Entries
        // are counted from 1 in the message, unlike panels.
        for (size_t i = 0; i < list.size(); ++i) {
            RGB_t colour{};
            if (!list[i].is_string() || !parseColour(list[i].get<std::string>(), colour)) {
                return refuse("palette entry " + std::to_string(i + 1) +
                              " is not a colour (#rrggbb)");
            }
            colours.push_back(colour);
        }
        paletteGiven = true;
    }

    if (root.contains("slices")) {
        const json& list = root["slices"];
        if (!list.is_array()) {
            return refuse("\"slices\" must be an array of arrays of panel ids");
        }
        // Shared by all slices, so an id can appear only once in the whole list, be it in the same
        // slice or another: [[1, 2], [2]] is refused at the second 2. Panels that no slice lists
        // are accepted, and so are empty slices.
        std::set<int> listed;
        for (const json& slice : list) {
            if (!slice.is_array()) {
                return refuse("\"slices\" must be an array of arrays of panel ids");
            }
            FrameSlice_t frameSlice;
            for (const json& entry : slice) {
                int id = 0;
                // An entry that is no integer is refused before `id` is looked up. dump() shows it
                // as JSON, whatever its type.
                if (!readInt(entry, id) || ids.count(id) == 0) {
                    return refuse("slice lists " + entry.dump() +
                                  ", which is no panel of the layout");
                }
                if (!listed.insert(id).second) {
                    return refuse("panel id " + std::to_string(id) +
                                  " is listed in more than one slice");
                }
                frameSlice.panelIds.push_back(id);
            }
            givenSlices.push_back(std::move(frameSlice));
        }
        slicesGiven = true;
    }

    // Panels point into `shapes`, which no longer changes size.
    panels.reserve(shapes.size());
    // File order is kept, so a panel's index here is its position in "panels".
    for (size_t i = 0; i < shapes.size(); ++i) {
        panels.push_back(LayoutPanel{order[i], &shapes[i]});
    }
    // The rotation is only handed on; the shapes keep the coordinates from the file.
    layout = LayoutData{static_cast<int>(panels.size()), panels.data(), rotation};
    return true;
}

}  // namespace fxhost
