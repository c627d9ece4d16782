"""An independent numpy model of sampling one grid onto another, for checking
the tools that map images between grids. A world point is covered when its
continuous voxel index lies in [-0.5, n - 0.5] on every axis, both edges
alike; nearest neighbour rounds halves up (-0.5 belongs to voxel 0, n - 0.5
to voxel n - 1); linear interpolation clamps to the border voxels;
uncovered points hold 0."""
import itertools

import numpy as np


def continuous_index(affine, shape, out_affine):
    """The continuous index, in the grid of `affine`, of every voxel centre of
    the grid (shape, out_affine); an array of shape shape + (3,)."""
    idx = np.indices(shape[:3], dtype=np.float64).reshape(3, -1).T
    world = idx @ out_affine[:3, :3].T + out_affine[:3, 3]
    p = (world - affine[:3, 3]) @ np.linalg.inv(affine[:3, :3]).T
    return p.reshape(tuple(shape[:3]) + (3,))


def trilinear_corners(p, n):
    """The 8 neighbours of continuous indices p (points x 3) in a grid of
    sizes n, clamped to the border voxels: yields (weights, index tuple)."""
    k = np.floor(p).astype(int)
    f = p - k
    low, high = np.clip(k, 0, n - 1), np.clip(k + 1, 0, n - 1)
    for corner in itertools.product((0, 1), repeat=3):
        w = np.ones(len(p))
        ii = []
        for a, c in enumerate(corner):
            w = w * (f[:, a] if c else 1 - f[:, a])
            ii.append((high if c else low)[:, a])
        yield w, tuple(ii)


def sample(data, affine, shape, out_affine, linear=False):
    """data (3-D or 4-D) on `affine`, sampled at the voxel centres of the grid
    (shape, out_affine); every frame mapped alike."""
    frames = data.reshape(data.shape[:3] + (-1,)).astype(np.float64)
    n = np.array(data.shape[:3])
    p = continuous_index(affine, shape, out_affine).reshape(-1, 3)
    covered = np.all((p >= -0.5) & (p <= n - 0.5), axis=1)
    out = np.zeros((len(p), frames.shape[3]))
    if linear:
        for w, ii in trilinear_corners(p, n):
            out += w[:, None] * frames[ii]
    else:
        k = np.clip(np.floor(p + 0.5).astype(int), 0, n - 1)
        out = frames[k[:, 0], k[:, 1], k[:, 2]]
    out[~covered] = 0
    out = out.reshape(tuple(shape[:3]) + (frames.shape[3],))
    return out if data.ndim == 4 else out[..., 0]


def finer(affine, factor):
    """The affine of a grid `factor` times finer over the same field: voxel
    edges of the coarse grid are voxel edges of the fine one."""
    fine = affine.copy()
    fine[:3, :3] = affine[:3, :3] / factor
    fine[:3, 3] = affine[:3, 3] - affine[:3, :3] @ np.full(3, (factor - 1) / (2 * factor))
    return fine


def flipped(data, affine, axis):
    """The same content stored with one index axis reversed."""
    flip = np.eye(4)
    flip[axis, axis] = -1
    flip[axis, 3] = data.shape[axis] - 1
    return np.flip(data, axis), affine @ flip
