#!/usr/bin/python3
"""Compares the AAC encoders the Linux host can use on speech, at the host's rate and bit rate.

    bench/encoder_quality.py [minutes]      (3 by default)

Synthesises speech with espeak-ng (several voices), encodes it at 48 kHz mono 96 kbit/s into MP4 with
each encoder, decodes it again and prints, per encoder: the CPU it took (per cent of one core per
second of audio, best of three runs), the SNR of decoded against source after aligning the two, and
the log-spectral distance (dB, over 20 ms frames that hold speech). Needs gst-launch-1.0, espeak-ng
and python3-numpy.
"""

import os
import resource
import subprocess
import sys
import tempfile

import numpy as np

RATE = 48000
BITRATE = 96000
ENCODERS = {
    "avenc_aac (default coder)": f"avenc_aac bitrate={BITRATE}",
    "avenc_aac aac-coder=fast": f"avenc_aac bitrate={BITRATE} aac-coder=fast",
    "voaacenc": f"voaacenc bitrate={BITRATE}",
}
TEXT = (
    "The party reached the ruined keep at dusk. Roll for perception, said the game master, and the dice "
    "clattered across the table. Seventeen! The rogue spotted a tripwire stretched between two pillars, "
    "and the wizard began to chant a spell of warding while the fighter kept watch on the stairs. "
    "Somewhere below, something large shifted in the dark and the torches flickered. "
)
VOICES = ["en", "en-us+f3", "en+m3", "en-us+f2", "en+m7", "de", "fr+f4"]


def gst(pipeline):
    subprocess.run(["gst-launch-1.0", "-q"] + pipeline.split(), check=True, stdout=subprocess.DEVNULL)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def read_f32(path):
    return np.fromfile(path, dtype="<f4").astype(np.float64)


def make_speech(folder, seconds):
    parts = []
    total = 0.0
    index = 0
    while total < seconds:
        voice = VOICES[index % len(VOICES)]
        wav = os.path.join(folder, f"part{index}.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", "165", "-w", wav, TEXT], check=True)
        raw = os.path.join(folder, f"part{index}.f32")
        gst(f"filesrc location={wav} ! wavparse ! audioconvert ! audioresample ! "
            f"audio/x-raw,format=F32LE,rate={RATE},channels=1 ! filesink location={raw}")
        samples = read_f32(raw)
        parts.append(samples)
        parts.append(np.zeros(RATE // 4))
        total += (len(samples) + RATE // 4) / RATE
        index += 1
    speech = np.concatenate(parts)[: int(seconds * RATE)]
    # Speech at a level a sensibly set microphone gives (peaks near -6 dBFS).
    speech *= 0.5 / max(1e-9, np.max(np.abs(speech)))
    source = os.path.join(folder, "speech.f32")
    speech.astype("<f4").tofile(source)
    return speech, source


def align(reference, decoded):
    """The shift (in samples) that best lines the decoded signal up with the reference."""
    n = min(len(reference), len(decoded), 10 * RATE)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    a = np.fft.rfft(reference[:n], size)
    b = np.fft.rfft(decoded[:n], size)
    correlation = np.fft.irfft(b * np.conj(a), size)
    shift = int(np.argmax(correlation))
    return shift if shift < size // 2 else shift - size


def measures(reference, decoded):
    shift = align(reference, decoded)
    if shift > 0:
        decoded = decoded[shift:]
    elif shift < 0:
        decoded = np.concatenate([np.zeros(-shift), decoded])
    n = min(len(reference), len(decoded))
    ref, dec = reference[:n], decoded[:n]
    snr = 10 * np.log10(np.sum(ref**2) / max(1e-20, np.sum((ref - dec) ** 2)))
    frame, hop = 960, 480
    window = np.hanning(frame)
    count = (n - frame) // hop
    idx = np.arange(frame)[None, :] + hop * np.arange(count)[:, None]
    spec_ref = np.abs(np.fft.rfft(ref[idx] * window, axis=1)) ** 2
    spec_dec = np.abs(np.fft.rfft(dec[idx] * window, axis=1)) ** 2
    energy = spec_ref.sum(axis=1)
    speech_frames = energy > energy.max() * 1e-4
    # Both spectra floored 70 dB below the loudest bin, so that near-empty bins (espeak-ng's speech stops
    # near 11 kHz) do not dominate the distance with differences nobody can hear.
    floor = spec_ref.max() * 1e-7
    ref_db = 10 * np.log10(np.maximum(spec_ref[speech_frames], floor))
    dec_db = 10 * np.log10(np.maximum(spec_dec[speech_frames], floor))
    diff = ref_db - dec_db
    lsd = float(np.mean(np.sqrt(np.mean(diff**2, axis=1))))
    return shift, snr, lsd


def main():
    minutes = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    with tempfile.TemporaryDirectory() as folder:
        speech, source = make_speech(folder, minutes * 60)
        seconds = len(speech) / RATE
        wav = os.path.join(folder, "speech.wav")
        gst(f"filesrc location={source} ! rawaudioparse format=pcm pcm-format=f32le sample-rate={RATE} "
            f"num-channels=1 ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink location={wav}")
        print(f"speech: {seconds:.1f} s from espeak-ng, {RATE} Hz mono, {BITRATE // 1000} kbit/s")
        for name, encoder in ENCODERS.items():
            encoded = os.path.join(folder, "encoded.m4a")
            best = None
            for _ in range(3):
                before = children_cpu()
                gst(f"filesrc location={wav} ! wavparse ! audioconvert ! {encoder} ! mp4mux ! "
                    f"filesink location={encoded}")
                spent = children_cpu() - before
                best = spent if best is None else min(best, spent)
            decoded_path = os.path.join(folder, "decoded.f32")
            gst(f"filesrc location={encoded} ! qtdemux ! avdec_aac ! audioconvert ! "
                f"audio/x-raw,format=F32LE,rate={RATE},channels=1 ! filesink location={decoded_path}")
            shift, snr, lsd = measures(speech, read_f32(decoded_path))
            print(f"{name:28s} cpu_percent={100 * best / seconds:.2f} snr_db={snr:.2f} lsd_db={lsd:.2f} "
                  f"bytes={os.path.getsize(encoded)} shift={shift}")


if __name__ == "__main__":
    main()
