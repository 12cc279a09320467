# png.tcl --
#   What the suites read of a PNG file: its size, from the IHDR chunk.

namespace eval ::testpng {}

# testpng::size --
#   Returns {width height} from a PNG file's IHDR chunk, or an error when
#   the file is not a PNG.
proc ::testpng::size {path} {
    set f [open $path rb]
    set head [read $f 24]
    close $f
    if {[string range $head 0 7] ne "\x89PNG\r\n\x1a\n" || [string range $head 12 15] ne "IHDR"} {
        error "$path is not a PNG"
    }
    binary scan [string range $head 16 23] II w h
    return [list $w $h]
}
