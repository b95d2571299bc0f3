"""Reads single pixels of the screen as it is shown (the root window, which
a compositing manager such as xcompmgr draws into), through Xlib itself."""
import ctypes
import ctypes.util
import time

_x = ctypes.CDLL(ctypes.util.find_library("X11"))
_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XGetImage.restype = ctypes.c_void_p
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                         ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x.XGetPixel.restype = ctypes.c_ulong
_x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
_x.XDestroyImage.argtypes = [ctypes.c_void_p]
_x.XCloseDisplay.argtypes = [ctypes.c_void_p]
_ZPIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class ScreenProbe:
    def __init__(self):
        self.display = _x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the display")
        self.root = _x.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        image = _x.XGetImage(self.display, self.root, int(x), int(y), 1, 1, _ALL_PLANES, _ZPIXMAP)
        if not image:
            return None
        try:
            value = _x.XGetPixel(image, 0, 0)
        finally:
            _x.XDestroyImage(image)
        return ((value >> 16) & 255, (value >> 8) & 255, value & 255)

    def pixels(self, points):
        return [self.pixel(x, y) for x, y in points]

    def wait_change(self, points, before, limit=10.0, threshold=12):
        """The time at which any of `points` first differs from its colour in
        `before` by more than `threshold` in a channel, polled as fast as the
        server answers."""
        deadline = time.time() + limit
        while time.time() < deadline:
            for (x, y), was in zip(points, before):
                now = self.pixel(x, y)
                if now is not None and max(abs(a - b) for a, b in zip(now, was)) > threshold:
                    self.last_change = ((x, y), was, now)
                    return time.time()
        raise RuntimeError(f"nothing changed at {points}")

    def close(self):
        _x.XCloseDisplay(self.display)
