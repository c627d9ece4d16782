"""The usage screen of every tool, exactly as a command line with missing
arguments shows it on standard output (status 1). binarize and widen-field
print their banner line first; they and only they echo the two paths before
the message of an unparsable argument."""

BANNER = "-" * 69 + "\n"

USAGE_SCREENS = {
    "advise-slab": "...\n",
    "advise-spacing": "...\n",
    "binarize": ("Usage: nimbo binarize [input_image] [output_image] [threshold] \n\n\n"
                 "Function for binary thresholding: the output will be in [0; 1] range. \n\t\n\t\n"),
    "centroid-balls": "\t\n\t\n",
    "components": ("Usage: nimbo components [input_image] [output_image] <-connectivity 6|18|26> <-largest> "
                   "<-min-size N> <-per-label>\n\n"
                   "Numbers the connected components of a mask by size, largest first; keeps the largest, drops "
                   "small ones, or keeps each label's largest piece. \n\t\n\t\n"),
    "conform": ("Usage: nimbo conform [input] [output] <-spacing S | SX SY SZ> <-shape N | NX NY NZ> "
                "<-orientation CODE> <-interpolation nearest|linear|label|cubic> <-reference IMAGE>\n\n"
                "Resamples an image onto a grid along the world axes (default RAS, 1 mm, the whole field), "
                "centred on the image, or onto the grid of a reference image.\n\t\n\t\n"),
    "crop": ("Usage: nimbo crop [input] [output] <-mask MASK> <-threshold T> <-margin M | MX MY MZ> "
             "<-margin-mm MM | MMX MMY MMZ>\n\n"
             "Cuts an image down to the box of the voxels of a mask (by default the image itself) above a "
             "threshold, grown by a margin.\n\t\n\t\n"),
    "cube-fit": ("Usage: nimbo cube-fit [input] [output] [isotropic-3d-voxel-grid-size] "
                 "[interpolation mode: 0 - NN (for masks), 1 - Linear (for images)] \n\n\n"
                 "Function for transforming an image (or a label mask) to an isotropin 3D grid "
                 "with 0 padding. \nPrimarily used for 3D CNN-input preparation.\n\n\t\n\t\n"),
    "fill-where": ("Usage: nimbo fill-where [input_image_A] [input_image_B] [output_image] [threshold value in imageB]"
                   " [padding value in output] \n\n\n"
                   "Function for padding of an image based on the threshold values in the 2nd image.\n\n\t\n\t\n"),
    "frame": ("Usage: nimbo frame [input] [output] [K]\n\n"
              "Writes frame K (counting from 0) of a 4-D image as a 3-D image.\n\t\n\t\n"),
    "hemi-split": "\t\n\t\n",
    "info": ("Usage: nimbo info [image] [more images (optional)] <-stats> <-mask MASK> <-box> <--json>\n\n"
             "Prints what each file's header says: format, grid, voxel size, orientation, stored type, scaling, "
             "qform and sform; -stats adds the voxels' minimum, maximum, mean and non-zero count. \n\t\n\t\n"),
    "nan": ("Usage: nan [stack_name] [threshold] \n\n\n"
            "Function for setting voxels with large (abs) and NaN values to 0.\n\n\t\n\t\n"),
    "normalize": ("Usage: nimbo normalize [input_image] [output_image] <-mask mask> <-outside v> <-clip plow phigh> "
                  "<-method zscore|range> <-range a b> <-type float32|uint8|int16|uint16>\n\n"
                  "Puts intensities on one scale: z-scores or a linear range, from statistics inside a mask, "
                  "optionally clipped to percentiles. \n\t\n\t\n"),
    "range-select": ("Usage: nimbo range-select [input_label_image] [output_label_image] "
                     "[start_label_number] [end_label_number]\n\n\n"
                     "Function for extracting specific label range from a multi-label image.\n\n"
                     "\t\n\t\n"),
    "reference-copy": ("Usage: nimbo reference-copy [original_reference_nii_file] [input_image] "
                       "[additional_suffix_for_the_transformed_output] [output_folder] \n\n"
                       "Function for tranforming and renaming input files to a reference original space.\n\n"
                       "\t\n\t\n"),
    "relabel": ("Usage: nimbo relabel [input_label_image] [output_image] <-map table> <-unlisted keep|zero> "
                "<-keep L,L,...> <-remove L,L,...> <-sequential>\n\n"
                "Maps labels through a table (text or JSON), keeps or removes labels, and numbers the labels left "
                "1..K. \n\t\n\t\n"),
    "reorient": ("Usage: nimbo reorient [input_image] [output_image] [code (optional, default RAS)] \n\n"
                 "Permutes and flips the voxel axes so that they run closest to the given orientation "
                 "(three letters from R/L, A/P, S/I), without interpolation. \n\t\n\t\n"),
    "roi-cutout": ("Usage: nimbo roi-cutout [input_image] [input_mask] [output_image] \n\n"
                   "Function for masking images (the mask does not have to be binary / have the same "
                   "orientation and size as the input image).\n\n\t\n\t\n"),
    "snapshot": ("Usage: nimbo snapshot [input_image] [output_png] [overlay_image (optional)] <-names table>\n\n"
                 "Writes a PNG of three orthogonal slices through the grid centre (axial, coronal, "
                 "sagittal), windowed to the 1st..99th intensity percentile. A label map or mask given "
                 "as overlay is drawn in colour where it is not 0. \n\t\n\t\n"),
    "square-frame": ("Usage: nimbo square-frame [input_image] [output_image] [mode: 2 for XY or 3 for XYZ]\n\n"
                     "Function for resampling images to the isotropic 2D XY or 3D XYZ grid (based on per voxel "
                     "copying).\nThe grid size is computed as the largest along the X, Y or Z size.\n\n\t\n\t\n"),
    "swap-parcel": ("Usage: nimbo swap-parcle [input_parcellation] [reference_parcellation]  "
                    "[output_parcellation] [label_number_in_reference] [label_number_to_replace_in_input] "
                    "\n\n\n"
                    "Function for replacing one label to another based on the provided additional "
                    "reference parcellation. \n\n"
                    "\t\n\t\n"),
    "widen-field": ("Usage: nimbo widen-field [input_image] [output_image] <-x voxels> <-y voxels> <-z voxels>"
                    " <-percent> <-value value>\n\n"
                    "Function for changing the image grid size with padding (taken over from an earlier image "
                    "toolkit).\n\n\t\n\t\n"),
    "zero-centroid": ("Usage: nimbo zero-centroid [input image] [mask] ... [output image] \n\n"
                      "Function that changes origin of the image with respect to the centre of the mask "
                      "(world coordinates). .\n\n\t\n\t\n"),
}

# Tools that print the banner line before anything else, and last after a run.
BANNER_TOOLS = {"binarize", "widen-field"}
# Tools that echo "Input volume: <1>" and "Ouput volume: <2>" lines, before
# the message of an unparsable argument too.
ECHO_PATHS = {"binarize", "widen-field"}


def usage_output(tool):
    """Standard output of a command line that shows the usage screen."""
    return (BANNER if tool in BANNER_TOOLS else "") + USAGE_SCREENS[tool]
