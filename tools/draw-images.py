#!/usr/bin/python3
"""Draw the bitmap images of the web root.

Writes, relative to the repository root:
  wwwroot/images/logo.png   logo for the 36 px menu bar (transparent)
  wwwroot/images/404.jpg    "page not found" picture
  wwwroot/favicon.ico       16x16 and 32x32 icon

Needs Pillow and a few fonts (Debian: python3-pil fonts-dejavu-core
fonts-wqy-microhei). Run from anywhere: tools/draw-images.py
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WWWROOT = os.path.join(ROOT, "wwwroot")

# Palette shared with wwwroot/css/app.css.
NAVY = (31, 58, 95)
NAVY_DARK = (19, 37, 61)
AMBER = (245, 166, 35)
WHITE = (255, 255, 255)

# Everything is drawn this many times larger, then scaled down, which gives
# smooth edges without relying on the drawing primitives' own antialiasing.
SS = 4

FONT_DIRS = [
    "/usr/share/fonts/truetype/dejavu",
    "/usr/share/fonts/truetype/liberation",
    "/usr/share/fonts/truetype/wqy",
    "/usr/share/fonts/opentype/noto",
    "/usr/share/fonts/truetype/noto",
]


def find_font(names, size):
    for name in names:
        for d in FONT_DIRS:
            path = os.path.join(d, name)
            if os.path.exists(path):
                return ImageFont.truetype(path, size)
    sys.exit("draw-images: none of these fonts found: " + ", ".join(names))


def latin_bold(size):
    return find_font(["DejaVuSans-Bold.ttf", "LiberationSans-Bold.ttf"], size)


def latin_regular(size):
    return find_font(["DejaVuSans.ttf", "LiberationSans-Regular.ttf"], size)


def cjk(size):
    return find_font(["wqy-microhei.ttc", "NotoSansCJK-Regular.ttc"], size)


def downscale(img, size):
    small = img.resize(size, Image.LANCZOS)
    if small.mode == "RGBA":
        # Drop the faint halo that resampling leaves around shapes.
        a = small.getchannel("A").point(lambda v: 0 if v < 6 else v)
        small.putalpha(a)
    return small


def draw_mark(draw, box, ring, tail, width):
    """The Quorlane mark: a ring with a short tail, like a stylised Q."""
    x0, y0, x1, y1 = box
    w = x1 - x0
    draw.ellipse(box, outline=ring, width=width)
    # Tail from the lower right of the ring outwards.
    tx0 = x0 + w * 0.62
    ty0 = y0 + w * 0.62
    tx1 = x0 + w * 0.98
    ty1 = y0 + w * 0.98
    draw.line([(tx0, ty0), (tx1, ty1)], fill=tail, width=width)
    r = width / 2
    for (cx, cy) in ((tx0, ty0), (tx1, ty1)):
        draw.ellipse((cx - r, cy - r, cx + r, cy + r), fill=tail)


def text_size(draw, text, font):
    l, t, r, b = draw.textbbox((0, 0), text, font=font)
    return r - l, b - t, l, t


# ---- logo ---------------------------------------------------------------

def make_logo(path):
    W, H = 120, 28
    img = Image.new("RGBA", (W * SS, H * SS), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    m = 3 * SS                      # mark margin
    size = H * SS - 2 * m
    draw_mark(d, (m, m, m + size, m + size), WHITE, AMBER, int(3.2 * SS))

    font = latin_bold(15 * SS)
    text = "Quorlane"
    tw, th, tl, tt = text_size(d, text, font)
    x = m + size + 6 * SS
    y = (H * SS - th) / 2 - tt
    d.text((x, y), text, font=font, fill=WHITE)

    img = downscale(img, (W, H))
    img.save(path, optimize=True)


# ---- favicon ------------------------------------------------------------

def icon_image(px):
    big = px * SS * 2
    img = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((0, 0, big - 1, big - 1), radius=big // 5, fill=NAVY)
    pad = big * 0.2
    stroke = int(big * (0.14 if px <= 16 else 0.12))
    draw_mark(d, (pad, pad, big - pad, big - pad), WHITE, AMBER, stroke)
    return downscale(img, (px, px))


def make_favicon(path):
    i16 = icon_image(16)
    i32 = icon_image(32)
    i32.save(path, format="ICO", sizes=[(16, 16), (32, 32)],
             append_images=[i16])


# ---- 404 ----------------------------------------------------------------

def vertical_gradient(size, top, bottom):
    w, h = size
    img = Image.new("RGB", size, top)
    d = ImageDraw.Draw(img)
    for y in range(h):
        t = y / max(1, h - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        d.line([(0, y), (w, y)], fill=c)
    return img


def cloud(d, x, y, s, fill):
    d.ellipse((x, y + 10 * s, x + 40 * s, y + 34 * s), fill=fill)
    d.ellipse((x + 14 * s, y, x + 46 * s, y + 30 * s), fill=fill)
    d.ellipse((x + 34 * s, y + 8 * s, x + 68 * s, y + 34 * s), fill=fill)
    d.rounded_rectangle((x + 8 * s, y + 18 * s, x + 60 * s, y + 34 * s),
                        radius=8 * s, fill=fill)


def make_404(path):
    W, H = 480, 320
    S = SS
    img = vertical_gradient((W * S, H * S), (226, 238, 250), (250, 252, 255))
    d = ImageDraw.Draw(img)

    # Sky decoration.
    cloud(d, 40 * S, 28 * S, 1.1 * S, WHITE)
    cloud(d, 360 * S, 52 * S, 0.8 * S, WHITE)
    cloud(d, 250 * S, 18 * S, 0.55 * S, (240, 246, 252))

    # Ground: a soft hill with a little signpost pointing nowhere.
    d.ellipse((-80 * S, 262 * S, 560 * S, 420 * S), fill=(214, 232, 214))
    post_x = 408 * S
    d.rectangle((post_x, 214 * S, post_x + 5 * S, 276 * S), fill=(140, 104, 70))
    d.polygon([(post_x - 30 * S, 218 * S), (post_x + 22 * S, 218 * S),
               (post_x + 32 * S, 229 * S), (post_x + 22 * S, 240 * S),
               (post_x - 30 * S, 240 * S)], fill=(176, 132, 88))
    d.text((post_x - 24 * S, 221 * S), "?", font=latin_bold(15 * S),
           fill=WHITE)

    # Big "404"; the zero is the Quorlane mark, as if it were a magnifier
    # that searched and found nothing.
    digit_font = latin_bold(112 * S)
    four_w, four_h, four_l, four_t = text_size(d, "4", digit_font)
    zero = 86 * S                   # diameter of the ring
    gap = 10 * S
    total = four_w * 2 + zero + gap * 2
    x = (W * S - total) / 2
    top = 48 * S
    base_y = top - four_t

    shadow = Image.new("L", img.size, 0)
    sd = ImageDraw.Draw(shadow)
    sd.text((x - four_l + 4 * S, base_y + 5 * S), "4", font=digit_font,
            fill=70)
    sd.text((x + four_w + gap * 2 + zero - four_l + 4 * S, base_y + 5 * S),
            "4", font=digit_font, fill=70)
    shadow = shadow.filter(ImageFilter.GaussianBlur(4 * S))
    img.paste((120, 140, 170), (0, 0), shadow)

    d.text((x - four_l, base_y), "4", font=digit_font, fill=NAVY)
    zx = x + four_w + gap
    zy = top + (four_h - zero) / 2
    draw_mark(d, (zx, zy, zx + zero, zy + zero), NAVY, AMBER, 17 * S)
    # A tiny glint on the lens.
    d.arc((zx + 20 * S, zy + 20 * S, zx + zero - 20 * S, zy + zero - 20 * S),
          start=200, end=250, fill=(160, 185, 215), width=5 * S)
    d.text((x + four_w + gap * 2 + zero - four_l, base_y), "4",
           font=digit_font, fill=NAVY)

    # Captions.
    zh = "页面不存在"
    zh_font = cjk(34 * S)
    tw, th, tl, tt = text_size(d, zh, zh_font)
    d.text(((W * S - tw) / 2 - tl, 188 * S - tt), zh, font=zh_font,
           fill=NAVY_DARK)

    en = "Page not found"
    en_font = latin_regular(15 * S)
    tw, th, tl, tt = text_size(d, en, en_font)
    d.text(((W * S - tw) / 2 - tl, 238 * S - tt), en, font=en_font,
           fill=(96, 110, 128))

    img = downscale(img, (W, H))
    img.save(path, format="JPEG", quality=90, optimize=True, progressive=True)


def main():
    os.makedirs(os.path.join(WWWROOT, "images"), exist_ok=True)
    outputs = [
        (make_logo, os.path.join(WWWROOT, "images", "logo.png")),
        (make_404, os.path.join(WWWROOT, "images", "404.jpg")),
        (make_favicon, os.path.join(WWWROOT, "favicon.ico")),
    ]
    for fn, path in outputs:
        fn(path)
        print("wrote", os.path.relpath(path, ROOT))


if __name__ == "__main__":
    main()
