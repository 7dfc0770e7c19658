/*
 * Holds a triangle as three corners plus a stored centroid, the mean of those corners. Reads
 * return references to the stored points, and a rotation changes the corners in place and then
 * renews the centroid.
 */
#include <cmath>

#include <FxHost.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

Point meanOf(const Point* points, int count) {
    Point sum{0.0, 0.0};
    for (int i = 0; i < count; ++i) {
        sum.x += points[i].x;
        sum.y += points[i].y;
    }
    return Point{sum.x / count, sum.y / count};
}

}  // namespace

Shape::Shape() : vertices{}, centroid{0.0, 0.0} {}

Shape::Shape(const Point& a, const Point& b, const Point& c)
    : vertices{a, b, c}, centroid(meanOf(vertices, kVertexCount)) {}

const Point& Shape::getCentroid() const {
    return centroid;
}

// An index outside the corners yields the centroid rather than reading past
// the array: callers iterate 0 .. kVertexCount - 1, anything else is a slip.
const Point& Shape::getVertex(int index) const {
    if (index < 0 || index >= kVertexCount) {
        return centroid;
    }
    return vertices[index];
}

// Positive degrees turn counter-clockwise with y pointing up: (1, 0) turned by 90 about the origin
// becomes (0, 1) up to rounding.
void Shape::rotate(double degrees, const Point& origin) {
    const double radians = degrees * kPi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    for (Point& p : vertices) {
        const double dx = p.x - origin.x;
        const double dy = p.y - origin.y;
        p = Point{origin.x + dx * c - dy * s, origin.y + dx * s + dy * c};
    }
    // The centroid is stored, so it must be recomputed after the corners move or getCentroid()
    // would return the old position.
    centroid = meanOf(vertices, kVertexCount);
}
