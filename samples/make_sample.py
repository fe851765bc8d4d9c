#!/usr/bin/env python3
"""Writes sample.bin beside this script: a 20 000-byte synthetic firmware image.

The first 1024 bytes are 0xFF, like erased flash, so the signal carries a few fill blocks;
after them byte i is (37 * i + i // 512) mod 256. The last block is short (32 bytes).
"""
import pathlib

SIZE = 20000
image = bytes(0xFF if i < 1024 else (37 * i + i // 512) % 256 for i in range(SIZE))
pathlib.Path(__file__).with_name("sample.bin").write_bytes(image)
