/*
 * Reduces the axes of an image-to-world matrix to the nearest axis-aligned orientation, and
 * converts such orientations to and from three-letter codes. Scale and shear are removed from the
 * matrix first, then each grid axis in turn claims a world axis that is still free. Writing and
 * parsing share one letter table, so a written code parses back to the same world axes and signs.
 */
#include <algorithm>
#include <cctype>
#include <cmath>

#include "error.h"
#include "orientation.h"

namespace nimbo {
namespace {

// Letters for each world axis: towards +, towards -.
constexpr char kLetters[3][2] = {{'R', 'L'}, {'A', 'P'}, {'S', 'I'}};

using Mat3 = double[3][3];

// out = inverse of a, transposed. Returns false when a is singular.
bool InverseTranspose(const Mat3& a, Mat3& out) {
  const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
  const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
  const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
  // The negated comparison also catches a NaN determinant; out is left unset on this path.
  if (!(std::fabs(det) > 0) || !std::isfinite(det)) return false;
  // Cofactor matrix divided by the determinant is the inverse transposed.
  const double cof[3][3] = {
      {c00, c01, c02},
      {a[0][2] * a[2][1] - a[0][1] * a[2][2], a[0][0] * a[2][2] - a[0][2] * a[2][0],
       a[0][1] * a[2][0] - a[0][0] * a[2][1]},
      {a[0][1] * a[1][2] - a[0][2] * a[1][1], a[0][2] * a[1][0] - a[0][0] * a[1][2],
       a[0][0] * a[1][1] - a[0][1] * a[1][0]}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[r][c] = cof[r][c] / det;
  return true;
}

}  // namespace

AxisOrientation NearestOrientation(const Matrix& m) {
  Mat3 q;  // q[r][c]: world component r of unit grid axis c
  for (int c = 0; c < 3; ++c) {
    double len = std::hypot(m(0, c), m(1, c), m(2, c));
    // A zero or NaN column is divided by 1 instead; the first inversion then fails and the loop
    // below ends with q as it stands.
    if (!(len > 0)) len = 1;
    for (int r = 0; r < 3; ++r) q[r][c] = m(r, c) / len;
  }
  // Newton's iteration for the orthogonal polar factor: the average of a
  // matrix and its inverse transpose converges to it quadratically.
  for (int iteration = 0; iteration < 100; ++iteration) {
    Mat3 inv;
    if (!InverseTranspose(q, inv)) break;
    double change = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        // Each singular value s becomes (s + 1/s) / 2, so 0.5 goes to 1.25, 1.025, then about
        // 1.0003, while the directions of the rotation stay.
        const double next = 0.5 * (q[r][c] + inv[r][c]);
        change = std::fmax(change, std::fabs(next - q[r][c]));
        q[r][c] = next;
      }
    if (change < 1e-15) break;
  }
  AxisOrientation out;
  bool taken[3] = {false, false, false};
  for (int g = 0; g < 3; ++g) {
    int best = -1;
    // Skipping taken axes keeps the result a permutation. The first free axis is accepted
    // unconditionally, so best is always a valid index, and the strict comparison leaves an exact
    // tie with the lower world axis.
    for (int w = 0; w < 3; ++w)
      if (!taken[w] && (best < 0 || std::fabs(q[w][g]) > std::fabs(q[best][g]))) best = w;
    taken[best] = true;
    out.world[g] = best;
    out.sign[g] = q[best][g] < 0 ? -1 : 1;
  }
  return out;
}

std::string OrientationCode(const AxisOrientation& o) {
  std::string code;
  for (int g = 0; g < 3; ++g) code += kLetters[o.world[g]][o.sign[g] > 0 ? 0 : 1];
  return code;
}

std::vector<std::string> AllOrientationCodes() {
  std::vector<std::string> codes;
  int world[3] = {0, 1, 2};
  // next_permutation reaches all 6 orders only from the sorted start; with 8 sign patterns each
  // that makes 48 codes, RAS first.
  do {
    for (int signs = 0; signs < 8; ++signs) {
      AxisOrientation o;
      // The first letter takes the highest bit: signs 1 turns RAS into RAI, signs 4 into LAS.
      for (int g = 0; g < 3; ++g) o.world[g] = world[g], o.sign[g] = signs & (4 >> g) ? -1 : 1;
      codes.push_back(OrientationCode(o));
    }
  } while (std::next_permutation(world, world + 3));
  return codes;
}

AxisOrientation ParseOrientationCode(const std::string& text) {
  const std::string what = "orientation code \"" + text + "\": ";
  if (text.size() != 3)
    throw Error(what + "needs three letters, one of R/L, A/P and S/I each (e.g. RAS)");
  AxisOrientation out;
  bool seen[3] = {false, false, false};
  for (int g = 0; g < 3; ++g) {
    // Lower case is accepted. The cast is needed because toupper is undefined for negative char
    // values.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[g])));
    int world = -1, sign = 0;
    for (int w = 0; w < 3; ++w)
      for (int s = 0; s < 2; ++s)
        if (kLetters[w][s] == c) world = w, sign = s == 0 ? 1 : -1;
    if (world < 0)
      throw Error(what + "'" + std::string(1, text[g]) + "' is not one of R, L, A, P, S, I");
    // Three letters without a repeated axis must name all three, so this check alone makes world a
    // permutation.
    if (seen[world])
      throw Error(what + "names the " + std::string(world == 0 ? "left-right" : world == 1 ? "front-back" : "up-down") +
                  " axis twice");
    seen[world] = true;
    out.world[g] = world;
    out.sign[g] = sign;
  }
  return out;
}

}  // namespace nimbo
