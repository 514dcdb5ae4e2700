/*
 * Plain double-precision values that start at zero; equality compares every field exactly, with no
 * tolerance for rounding.
 */
#pragma once

namespace Foyer {

struct Size {
    double width { 0 };
    double height { 0 };
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x { 0 };
    double y { 0 };
    double width { 0 };
    double height { 0 };
    Size size() const { return { width, height }; }
    bool operator==(const Rect&) const = default;
};

}
