#!/usr/bin/env python3
"""Builds the real-recordings corpus of bench/verdict_corpus.sh, runs monodar-cli on it and scores it.

Called by bench/verdict_corpus.sh (read its header for the chains and the scoring); standard
library only, the audio work is done by ffmpeg and twolame. Every case is a pure function of its
name, so a file that exists under OUT_DIR is not made again.
"""
import argparse
import array
import concurrent.futures
import json
import math
import os
import subprocess
import sys
import threading
import time

FOF = '/usr/share/games/fretsonfire/data/songs'
DRASCULA = '/usr/share/scummvm/drascula/audio'
ASC = '/usr/share/games/asc/music'
FB = '/usr/share/games/frozen-bubble/snd/frozen-mainzik-2p.xm'
FILLETS = '/usr/share/games/fillets-ng'

RATE = 44100  # every master is made at 44.1 kHz, 32-bit float

# Real stereo mixes: (id, files mixed at unit gain). The Frets on Fire songs are their two stems
# (guitar and the rest) added back together.
FOF_SONGS = [('muldjord', 'armygeddon'), ('muldjord', 'chaos_god'),
             ('muldjord', 'internal_degeneration'), ('muldjord', 'mutilated_mime'),
             ('sectoid', 'Escape from chaosland'), ('sectoid', 'Feelings'),
             ('sectoid', 'Metal madness'), ('sectoid', 'War of freedom')]
STEREO_MIXES = (
    [('fof-' + song.split()[0].lower(), [f'{FOF}/{a}/{song}/guitar.ogg', f'{FOF}/{a}/{song}/song.ogg'])
     for a, song in FOF_SONGS]
    + [(f'drascula{n}', [f'{DRASCULA}/track{n}.ogg']) for n in (1, 2, 3, 5, 9, 11, 14, 16, 18, 23, 24, 26, 30)]
    + [(f'asc-{n}', [f'{ASC}/{n}.mp3']) for n in ('frontiers', 'machine_wars', 'time_to_strike')]
    + [('frozenbubble', [FB])])
# Recordings that are mono already (one channel).
MONO_MUSIC = [(f'fillets-{n}', [f'{FILLETS}/music/{n}.ogg'])
              for n in ('rybky01', 'rybky02', 'rybky03', 'rybky04', 'rybky05', 'rybky06', 'rybky07',
                        'rybky09', 'rybky14', 'rybky15')]
# Recorded voices, grouped by speaker and language.
_S = f'{FILLETS}/sound'
VOICES = {
    'ru': [f'{_S}/elk/en/deu-l-{n}.ogg' for n in
           ('tovarisci', 'zivjot', 'necital', 'pozalsta', 'nesmotrel', 'neznaju', 'ja', 'los1')],
    'de': [f'{_S}/elk/en/deu-p-{n}.ogg' for n in
           ('trinken0', 'ordnung', 'schnell', 'stimmt', 'streng', 'jawohl', 'trinken1', 'skoll', 'los')],
    'cs': [f'{_S}/society/en/mik-x-stebet{n}.ogg' for n in (0, 1, 2, 3)]
          + [f'{_S}/city/en/vit-x-{n}.ogg' for n in ('beg', 'end')]
          + [f'{_S}/floppy/en/disk-x-vir{n}.ogg' for n in (0, 1, 2)],
}

# Codecs: key -> (extension, encoder arguments for ffmpeg or ('twolame', args), lossy)
CODECS = {
    'wav': ('wav', ['-c:a', 'pcm_s16le'], False),
    'flac': ('flac', ['-c:a', 'flac'], False),
    'mp2-192': ('mp2', ['-c:a', 'mp2', '-b:a', '192k'], True),
    'mp2-384': ('mp2', ['-c:a', 'mp2', '-b:a', '384k'], True),
    'twolame-s256': ('mp2', ('twolame', ['-m', 's', '-b', '256']), True),
    'twolame-j128': ('mp2', ('twolame', ['-m', 'j', '-b', '128']), True),
    'twolame-j224': ('mp2', ('twolame', ['-m', 'j', '-b', '224']), True),
    'aac-adts128': ('aac', ['-c:a', 'aac', '-b:a', '128k', '-f', 'adts'], True),
    'aac-latm160': ('ts', ['-c:a', 'aac', '-b:a', '160k', '-mpegts_flags', 'latm', '-f', 'mpegts'], True),
    'aac-ts192': ('ts', ['-c:a', 'aac', '-b:a', '192k', '-f', 'mpegts'], True),
    'ac3-192': ('ac3', ['-c:a', 'ac3', '-b:a', '192k'], True),
    'ac3-384': ('ac3', ['-c:a', 'ac3', '-b:a', '384k'], True),
    'eac3-192': ('eac3', ['-c:a', 'eac3', '-b:a', '192k'], True),
    'mp3-64j': ('mp3', ['-c:a', 'libmp3lame', '-b:a', '64k', '-joint_stereo', '1'], True),
    'mp3-128j': ('mp3', ['-c:a', 'libmp3lame', '-b:a', '128k', '-joint_stereo', '1'], True),
    'mp3-320j': ('mp3', ['-c:a', 'libmp3lame', '-b:a', '320k', '-joint_stereo', '1'], True),
    'opus-96': ('opus', ['-c:a', 'libopus', '-b:a', '96k'], True),
    'vorbis-q4': ('ogg', ['-c:a', 'libvorbis', '-q:a', '4'], True),
}
# The codec delays the scoring assumes before they are measured (samples at the coded rate):
# ffmpeg's decoders keep the encoder delay of raw MP2 (481), AC-3 (256) and ADTS AAC (1024)
# streams; MP3 (LAME header), Opus (pre-skip) and Vorbis tell it and have it removed.
NOMINAL_DELAY = {'mp2': 481, 'ac3': 256, 'eac3': 256, 'aac': 1024}


class CaseError(Exception):
    pass


def run(cmd, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if r.returncode != 0:
        raise CaseError(f"{' '.join(map(str, cmd))[:300]}: {r.stderr.decode(errors='replace')[-600:]}")
    return r.stdout


def ffmpeg(*args):
    return run(['ffmpeg', '-v', 'error', '-nostdin', '-y', *map(str, args)])


def read_f32(path, channels=2, rate=RATE, extra=()):
    """Decodes to interleaved float samples."""
    raw = run(['ffmpeg', '-v', 'error', '-nostdin', '-i', path, *extra, '-ac', str(channels),
               '-ar', str(rate), '-f', 'f32le', '-'])
    a = array.array('f')
    a.frombytes(raw)
    return a


def db(x):
    return 20 * math.log10(x) if x > 0 else -200.0


def rms(a, start=0, stop=None, step=1):
    stop = len(a) if stop is None else stop
    s = a[start:stop:step]
    return math.sqrt(sum(x * x for x in s) / max(1, len(s)))


def side_mid_db(path, start_s=0.0, end_s=None):
    """Side over mid in dB, M = (L+R)/2, S = (L-R)/2, over [start_s, end_s)."""
    a = read_f32(path)
    i0 = 2 * int(start_s * RATE)
    i1 = len(a) if end_s is None else min(len(a), 2 * int(end_s * RATE))
    l, r = a[i0:i1:2], a[i0 + 1:i1:2]
    m = sum((x + y) * (x + y) for x, y in zip(l, r))
    s = sum((x - y) * (x - y) for x, y in zip(l, r))
    return 10 * math.log10(max(s, 1e-30) / max(m, 1e-30))


def atomic(out, make):
    """Makes `out` through a temporary name so that a killed run leaves no half file for the cache."""
    if os.path.exists(out):
        return
    base, ext = os.path.splitext(out)
    tmp = f'{base}.tmp{os.getpid()}-{threading.get_ident()}{ext}'  # builders run in threads
    try:
        make(tmp)
        os.replace(tmp, out)
    finally:
        if os.path.exists(tmp):
            os.remove(tmp)


# ---------------------------------------------------------------------------------------------
# Sources: excerpts where the music plays, picked by level.

class Sources:
    def __init__(self, out):
        self.dir = os.path.join(out, 'src')
        os.makedirs(self.dir, exist_ok=True)
        self.picks_path = os.path.join(out, 'excerpts.json')
        try:
            with open(self.picks_path) as f:
                self.picks = json.load(f)
        except (OSError, ValueError):
            self.picks = {}
        self.lock = threading.Lock()  # the picks are shared by the builder threads

    def save(self):
        with open(self.picks_path + '.tmp', 'w') as f:
            json.dump(self.picks, f, indent=1, sort_keys=True)
        os.replace(self.picks_path + '.tmp', self.picks_path)

    def starts(self, sid, files, dur):
        """Start times (s) of excerpts of `dur` seconds whose every second is within 12 dB of the
        recording's overall level (no near-silent parts), loudest-quietest-second first,
        not overlapping. For stems every stem must play."""
        with self.lock:
            return self._starts(sid, files, dur)

    def _starts(self, sid, files, dur):
        key = f'{sid}:{dur}'
        if key in self.picks:
            return self.picks[key]
        win = 1.0
        per_file = []
        for f in files:
            a = read_f32(f, channels=1, rate=4000)
            n = int(4000 * win)
            levels = [db(rms(a, i, i + n, 2)) for i in range(0, len(a) - n + 1, n)]
            overall = db(rms(a, 0, None, 4))
            per_file.append((levels, overall))
        count = min(len(lv) for lv, _ in per_file)
        w = int(dur / win)
        cands = []
        for s in range(2, count - w - 1):
            worst = min(min(lv[s:s + w]) - overall for lv, overall in per_file)
            if worst >= -12:
                cands.append((-worst, s))
        cands.sort()
        chosen = []
        for _, s in cands:
            if all(abs(s - c) >= w for c in chosen):
                chosen.append(s)
        self.picks[key] = [float(s * win) for s in chosen[:4]]
        self.save()
        return self.picks[key]

    def excerpt(self, sid, files, dur, which=0, mono=False):
        """A float WAV at 44.1 kHz: the `which`-th excerpt of the source, stereo or downmixed."""
        starts = self.starts(sid, files, dur)
        if not starts:
            raise CaseError(f'{sid}: no {dur} s stretch where it plays')
        st = starts[which % len(starts)]
        out = os.path.join(self.dir, f'{sid}-{st:g}-{dur:g}{"-m" if mono else ""}.wav')

        def make(tmp):
            args = []
            for f in files:
                args += ['-ss', st, '-t', dur, '-i', f]
            if len(files) > 1:
                graph = ''.join(f'[{i}:a]' for i in range(len(files))) + \
                    f'amix=inputs={len(files)}:normalize=0[a]'
                args += ['-filter_complex', graph, '-map', '[a]']
            args += ['-ac', '1' if mono else '2', '-ar', RATE, '-c:a', 'pcm_f32le', tmp]
            ffmpeg(*args)
        atomic(out, make)
        return out

    def stems(self, song_index, dur, which=0):
        a, song = FOF_SONGS[song_index]
        files = [f'{FOF}/{a}/{song}/guitar.ogg', f'{FOF}/{a}/{song}/song.ogg']
        sid = 'fof-' + song.split()[0].lower()
        starts = self.starts(sid, files, dur)
        st = starts[which % len(starts)]
        outs = []
        for f, name in zip(files, ('guitar', 'song')):
            out = os.path.join(self.dir, f'{sid}-{name}-{st:g}-{dur:g}.wav')
            atomic(out, lambda tmp, f=f: ffmpeg('-ss', st, '-t', dur, '-i', f, '-ac', 1, '-ar', RATE,
                                                '-c:a', 'pcm_f32le', tmp))
            outs.append(out)
        return outs

    def speech(self, lang, dur, first=0, gap=0.25):
        """One voice's clips, silence trimmed, one after the other with `gap` s between them,
        until `dur` s are filled (cut there). Mono, float, 44.1 kHz."""
        clips = VOICES[lang]
        out = os.path.join(self.dir, f'speech-{lang}-{first}-{dur:g}-{gap:g}.wav')

        def make(tmp):
            trimmed = []
            for i, c in enumerate(clips):
                t = os.path.join(self.dir, f'clip-{lang}-{i}.wav')
                atomic(t, lambda tmp2, c=c: ffmpeg(
                    '-i', c, '-af', 'silenceremove=start_periods=1:start_threshold=-45dB,areverse,'
                    'silenceremove=start_periods=1:start_threshold=-45dB,areverse',
                    '-ac', 1, '-ar', RATE, '-c:a', 'pcm_f32le', tmp2))
                trimmed.append(t)
            order = trimmed[first % len(trimmed):] + trimmed[:first % len(trimmed)]
            order = order * 4
            args, parts = [], []
            for i, t in enumerate(order):
                args += ['-i', t]
                parts.append(f'[{i}:a]apad=pad_dur={gap}[p{i}]')
            graph = ';'.join(parts) + ';' + ''.join(f'[p{i}]' for i in range(len(order))) + \
                f'concat=n={len(order)}:v=0:a=1,atrim=end={dur}[a]'
            ffmpeg(*args, '-filter_complex', graph, '-map', '[a]', '-c:a', 'pcm_f32le', tmp)
        atomic(out, make)
        return out

    def narration(self, lang, first, min_s, max_s, gap=0.4):
        """Clips of one voice from the `first`-th on, silence trimmed, with `gap` s between them,
        as many as keep the narration within [min_s, max_s] seconds. Mono float."""
        clips = VOICES[lang]
        pause = '' if gap == 0.4 else f'-gap{gap:g}'
        out = os.path.join(self.dir, f'narration-{lang}-{first}-{min_s:g}-{max_s:g}{pause}.wav')

        def make(tmp):
            trim = 'silenceremove=start_periods=1:start_threshold=-45dB,areverse,' \
                   'silenceremove=start_periods=1:start_threshold=-45dB,areverse'
            chosen, total = [], 0.0
            for i in range(len(clips)):
                c = clips[(first + i) % len(clips)]
                d = duration(c)
                if total + d > max_s:
                    continue
                chosen.append(c)
                total += d + gap
                if total >= min_s:
                    break
            args, parts = [], []
            for i, c in enumerate(chosen):
                args += ['-i', c]
                pad = f',apad=pad_dur={gap:g}' if i + 1 < len(chosen) else ''
                parts.append(f'[{i}:a]aresample={RATE},aformat=channel_layouts=mono,{trim}{pad}[p{i}]')
            graph = ';'.join(parts) + ';' + ''.join(f'[p{i}]' for i in range(len(chosen))) + \
                f'concat=n={len(chosen)}:v=0:a=1[a]'
            ffmpeg(*args, '-filter_complex', graph, '-map', '[a]', '-c:a', 'pcm_f32le', tmp)
        atomic(out, make)
        return out


def duration(path):
    return float(run(['ffprobe', '-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
                      path]).decode().strip())


# ---------------------------------------------------------------------------------------------
# Coding. A master (float, any level) is brought to a peak of -1 dBFS and coded.

def peak_gain_db(path, target=-1.0):
    a = read_f32(path, channels=2)
    p = max(max(a), -min(a))
    return target - db(p)


def encode(master, codec, out, rate=None):
    ext, enc, _ = CODECS[codec]
    gain = peak_gain_db(master)
    af = [f'volume={gain:.3f}dB']
    if rate:
        af.append(f'aresample={rate}:resampler=soxr')
    if isinstance(enc, tuple):  # the twolame program reads 16-bit WAV
        def make(tmp):
            wav = tmp + '.in.wav'
            try:
                ffmpeg('-i', master, '-af', ','.join(af), '-c:a', 'pcm_s16le', wav)
                run(['twolame', '--quiet', *enc[1], wav, tmp])
            finally:
                if os.path.exists(wav):
                    os.remove(wav)
    else:
        def make(tmp):
            ffmpeg('-i', master, '-af', ','.join(af), *enc, tmp)
    atomic(out, make)


def codec_delay_s(out_dir, codec, rate=RATE):
    """The shift (s) of the content after coding and decoding with ffmpeg, as monodar-cli's decoder
    sees it: a 2 ms burst at 1 s is coded, decoded, and its peak found. Cached per codec."""
    path = os.path.join(out_dir, 'codec-delays.json')
    try:
        with open(path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}
    key = f'{codec}@{rate}'
    if key in cache:
        return cache[key]
    d = os.path.join(out_dir, 'delay')
    os.makedirs(d, exist_ok=True)
    probe = os.path.join(d, 'burst.wav')
    atomic(probe, lambda tmp: ffmpeg('-f', 'lavfi', '-i',
                                     f"aevalsrc='0.8*sin(2*PI*3000*t)*between(t,1,1.002)':s={RATE}:d=3",
                                     '-ac', 2, '-c:a', 'pcm_f32le', tmp))
    coded = os.path.join(d, f'burst-{codec}.{CODECS[codec][0]}')
    encode(probe, codec, coded)
    a = read_f32(coded, channels=1, rate=RATE)
    src = read_f32(probe, channels=1, rate=RATE)
    pk = max(range(len(a)), key=lambda i: abs(a[i]))
    ps = max(range(len(src)), key=lambda i: abs(src[i]))
    value = (pk - ps) / RATE
    try:
        with open(path) as f:
            cache = json.load(f)
    except (OSError, ValueError):
        cache = {}
    cache[key] = value
    with open(path + f'.tmp{os.getpid()}', 'w') as f:
        json.dump(cache, f, indent=1, sort_keys=True)
    os.replace(path + f'.tmp{os.getpid()}', path)
    return value


# ---------------------------------------------------------------------------------------------
# Masters: what each chain makes before coding. Each returns the graph and inputs for ffmpeg.

DOWNMIX = 'pan=stereo|c0=0.5*c0+0.5*c1|c1=0.5*c0+0.5*c1'


def width_pan(k):
    """L, R -> M + k S on both sides: scales the side by k."""
    a, b = 0.5 + 0.5 * k, 0.5 - 0.5 * k
    return f'pan=stereo|c0={a:.6f}*c0+{b:.6f}*c1|c1={b:.6f}*c0+{a:.6f}*c1'


def make_filtered(src, af):
    return lambda tmp: ffmpeg('-i', src, '-af', af, '-ac', 2, '-c:a', 'pcm_f32le', tmp)


def make_stems(guitar, song, gl, gr, sl, sr):
    graph = f'[0:a][1:a]amerge=inputs=2,pan=stereo|c0={gl}*c0+{sl}*c1|c1={gr}*c0+{sr}*c1[a]'
    return lambda tmp: ffmpeg('-i', guitar, '-i', song, '-filter_complex', graph, '-map', '[a]',
                              '-c:a', 'pcm_f32le', tmp)


def make_transfer(src, hiss_db, delay_l8, delay_r8, lp_l, lp_r, gain_r_db, seed):
    """A two-track transfer: per channel independent hiss `hiss_db` under the programme, a delay
    in eighths of a sample, a low-pass and a level."""
    def make(tmp):
        a = read_f32(src)
        n = len(a) // 2
        amp = rms(a) * 10 ** (hiss_db / 20) * math.sqrt(3)  # uniform noise: rms = amplitude / sqrt 3
        d = n / RATE + 0.01
        chans = []
        for i, (dl, lp, g) in enumerate(((delay_l8, lp_l, 0.0), (delay_r8, lp_r, gain_r_db))):
            chans.append(
                f'anoisesrc=d={d}:c=white:r={RATE}:a={amp:.8f}:seed={seed + i}[n{i}];'
                f'[c{i}][n{i}]amix=inputs=2:normalize=0:duration=first,aresample={8 * RATE},'
                f'adelay=delays={dl}S:all=1,aresample={RATE},lowpass=f={lp},volume={g}dB,'
                f'atrim=end_sample={n}[o{i}]')
        graph = '[0:a]channelsplit=channel_layout=stereo[c0][c1];' + ';'.join(chans) + \
            ';[o0][o1]join=inputs=2:channel_layout=stereo[a]'
        ffmpeg('-i', src, '-filter_complex', graph, '-map', '[a]', '-c:a', 'pcm_f32le', tmp)
    return make


def make_description(prog, narr, t0, level_db, duck):
    """The programme (mono) in both channels, the narration added on the right from t0 at
    `level_db` against the programme over the narration's span; with `duck` the right channel's
    programme is 9 dB lower from 0.2 s before to 0.2 s after the narration."""
    nd = duration(narr)
    t1 = t0 + nd

    def make(tmp):
        p = read_f32(prog, channels=1)
        nrms = rms(read_f32(narr, channels=1))
        prms = rms(p, int(t0 * RATE), int(t1 * RATE))
        g = level_db + db(prms) - db(nrms)
        duckf = f",volume=volume=-9dB:enable='between(t,{t0 - 0.2:.3f},{t1 + 0.2:.3f})'" if duck else ''
        graph = (f'[0:a]aformat=channel_layouts=mono,asplit[pl][pr0];[pr0]anull{duckf}[pr];'
                 f'[1:a]volume={g:.3f}dB,adelay=delays={int(round(t0 * RATE))}S:all=1,apad[nn];'
                 f'[pr][nn]amix=inputs=2:normalize=0:duration=first[r];'
                 f'[pl][r]join=inputs=2:channel_layout=stereo[a]')
        ffmpeg('-i', prog, '-i', narr, '-filter_complex', graph, '-map', '[a]', '-c:a', 'pcm_f32le', tmp)
    return make, {'narration': (t0, t1)}


def make_mixed(prog, parts):
    """Stretches of one continuous stereo programme: ('mono', a, b) as its downmix in both
    channels, ('stereo', a, b) as it is; a, b in seconds, cut to the sample."""
    def make(tmp):
        segs = []
        for i, (state, a, b) in enumerate(parts):
            f = DOWNMIX + ',' if state == 'mono' else ''
            segs.append(f'[0:a]{f}atrim=start_sample={int(round(a * RATE))}:end_sample='
                        f'{int(round(b * RATE))},asetpts=N/SR/TB[s{i}]')
        graph = ';'.join(segs) + ';' + ''.join(f'[s{i}]' for i in range(len(parts))) + \
            f'concat=n={len(parts)}:v=0:a=1[a]'
        ffmpeg('-i', prog, '-filter_complex', graph, '-map', '[a]', '-c:a', 'pcm_f32le', tmp)
    return make


def active_bounds(srcs, bounds, reach=1.5):
    """Moves each boundary (s) to the nearest point, within `reach`, where every one of `srcs`
    plays for 0.2 s either side (each 0.1 s within 10 dB of its overall level). Speech pauses are
    digital silence, where no boundary can be seen; and while one voice of a two-voice mix speaks
    alone, the mix is that voice with a gain in each channel: one signal, as mono as a programme
    copied at two levels. A change from mono shows where both speak, and clearly only where
    neither is 20 dB under the other (what is left of one signal is under -20 dB there)."""
    levels = []
    for src in srcs:
        a = read_f32(src, channels=1, rate=4000)
        overall = db(rms(a))
        win = 400
        levels.append([db(rms(a, i, i + win)) - overall for i in range(0, len(a) - win + 1, win)])

    def plays(t):
        q = int(round(t * 10))
        return all(2 <= q <= len(lv) - 2 and all(x >= -10 for x in lv[q - 2:q + 2]) for lv in levels)
    moved = []
    for b in bounds:
        steps = sorted((abs(d), d) for d in range(-int(reach * 10), int(reach * 10) + 1))
        moved.append(next((b + d / 10 for _, d in steps if plays(b + d / 10)), b))
    return moved


def make_speech_stereo(a, b):
    """Two voices placed apart: L = A + 0.35 B, R = 0.35 A + B."""
    graph = '[0:a][1:a]amerge=inputs=2,pan=stereo|c0=c0+0.35*c1|c1=0.35*c0+c1[a]'
    return lambda tmp: ffmpeg('-i', a, '-i', b, '-filter_complex', graph, '-map', '[a]',
                              '-c:a', 'pcm_f32le', tmp)


# ---------------------------------------------------------------------------------------------
# The cases. Each is labelled by how it is made; `make(S)` returns the master's maker and, for
# descriptions, the narration's span.

CODEC_KEYS = list(CODECS)
TRANSFERS = [  # hiss dB, delay L and R in 1/8 sample, low-pass L and R (Hz), right's level dB, codec
    (-40, 0, 2, 15000, 12000, -0.5, 'wav'), (-45, 0, 4, 16000, 11000, 0.7, 'flac'),
    (-50, 0, 8, 14000, 10000, -1.0, 'wav'), (-55, 0, 12, 18000, 13000, 0.6, 'flac'),
    (-60, 0, 16, 12000, 9000, 0.8, 'wav'), (-65, 4, 0, 15000, 14000, -1.0, 'wav'),
    (-48, 0, 6, 16000, 12000, 0.5, 'mp3-128j'), (-52, 0, 10, 15000, 11000, -0.9, 'ac3-192'),
    (-58, 0, 3, 17000, 12500, 0.7, 'aac-adts128'), (-62, 0, 16, 13000, 10000, 1.0, 'mp2-192')]
LANGS = ['ru', 'de', 'cs']


def mono_source(S, k, dur):
    """The k-th mono programme (one channel): a mono recording, a downmix, or a voice."""
    if k % 3 == 0:
        sid, files = MONO_MUSIC[(k // 3) % len(MONO_MUSIC)]
        return sid, S.excerpt(sid, files, dur, k // 30, mono=True)
    if k % 3 == 1:
        sid, files = STEREO_MIXES[(k // 3) % len(STEREO_MIXES)]
        return sid + '-down', S.excerpt(sid, files, dur, 1 + k // 66, mono=True)
    lang = LANGS[(k // 3) % 3]
    return f'speech-{lang}', S.speech(lang, dur, first=k // 9)


def stereo_mix(S, k, dur):
    sid, files = STEREO_MIXES[k % len(STEREO_MIXES)]
    return sid, S.excerpt(sid, files, dur, k // len(STEREO_MIXES))


def build_cases(quick, second=False):
    """The cases; `second`: the same chains cut anew (other lengths, so other excerpts, other
    narrations and other boundaries), to check that what the first cut taught holds elsewhere."""
    D = 10 if quick else 24 if second else 20
    cases = []

    def add(chain, name, expect, codec, make, quick_pick=False, **kw):
        cases.append(dict(chain=chain, name=f'{chain}-{len([c for c in cases if c["chain"] == chain]):02d}-{name}',
                          expect=expect, codec=codec, make=make, quick=quick_pick, **kw))

    for i, codec in enumerate(CODEC_KEYS):
        for j in range(2):
            k = 2 * i + j

            def mono(S, k=k):
                _, src = mono_source(S, k, D)
                return make_filtered(src, 'pan=stereo|c0=c0|c1=c0')
            add('coded-mono', f'{codec}-m{k}', 'mono', codec, mono, quick_pick=(k == 0), min_side=None)

            def wide(S, k=k):
                if k % 2 == 0:
                    _, src = stereo_mix(S, k // 2, D)
                    return make_filtered(src, 'anull')
                g, s = S.stems((k // 2) % len(FOF_SONGS), D)
                return make_stems(g, s, 1.0, 0.25, 0.35, 1.0)
            add('coded-wide', f'{codec}-w{k}', 'stereo', codec, wide, quick_pick=(k == 1), min_side=-22)

            def narrow(S, k=k):
                target = (-14, -17, -20)[k % 3]
                if k % 2 == 0:
                    _, src = stereo_mix(S, k // 2 + 5, D)
                else:
                    g, s = S.stems((k // 2 + 3) % len(FOF_SONGS), D, which=1)
                    src = os.path.join(S.dir, f'stems-narrow-{k}-{D}.wav')
                    atomic(src, make_stems(g, s, 1.0, 0.6, 0.8, 1.0))
                s0 = side_mid_db(src)  # a source narrower than the aim stays as it is
                return make_filtered(src, width_pan(min(1.0, 10 ** ((target - s0) / 20))))
            add('coded-narrow', f'{codec}-n{k}', 'stereo', codec, narrow, quick_pick=(k == 4),
                min_side=-22)

    for i, (hiss, dl, dr, lpl, lpr, g, codec) in enumerate(TRANSFERS):
        def tmono(S, i=i, p=(hiss, dl, dr, lpl, lpr, g)):
            _, src = mono_source(S, 3 * i + (i % 2), D)
            dual = os.path.join(S.dir, f'dual-{i}-{D}.wav')
            atomic(dual, make_filtered(src, 'pan=stereo|c0=c0|c1=c0'))
            return make_transfer(dual, *p, seed=100 + 2 * i)
        add('transfer-mono', f'h{-hiss}-d{dr - dl}e-{codec}', 'mono', codec, tmono,
            quick_pick=(i == 1), min_side=None)
        if i < 6:
            def tstereo(S, i=i, p=(hiss, dl, dr, lpl, lpr, g)):
                _, src = stereo_mix(S, 3 * i + 1, D)
                return make_transfer(src, *p, seed=200 + 2 * i)
            add('transfer-stereo', f'h{-hiss}-d{dr - dl}e-{codec}', 'stereo', codec, tstereo,
                quick_pick=(i == 0), min_side=-22)

    n = 0
    for kind in ('mono', 'stereo'):
        for mode in ('pre', 'post', 'both'):
            for codec in ('ac3-192', 'aac-adts128'):
                def src_master(S, kind=kind, n=n):
                    if kind == 'mono':
                        _, src = mono_source(S, n + 7, D)
                        return make_filtered(src, 'pan=stereo|c0=c0|c1=c0')
                    _, src = stereo_mix(S, n + 11, D)
                    return make_filtered(src, 'anull')
                add('rate-conversion', f'{kind}-{mode}-{codec}', kind, codec, src_master,
                    quick_pick=(n == 3), src_mode=mode, min_side=-22 if kind == 'stereo' else None)
                n += 1

    DD, T0 = (16, 4.0) if quick else (30, 9.0) if second else (26, 7.0)
    NF = 5 if second else 0  # the first narration clip
    n = 0
    for level in (-6, 0, 3, 9):
        for duck in (False, True):
            for codec in ('flac', 'ac3-192', 'aac-ts192'):
                def desc(S, n=n, level=level, duck=duck):
                    _, prog = mono_source(S, 3 * (n % 10) + (n % 2), DD)  # music only
                    narr = S.narration(LANGS[n % 3], NF + n // 3, 3.0 if quick else 5.0, 7.0 if quick else 11.0)
                    return make_description(prog, narr, T0, level, duck)
                add('description', f'{level:+d}dB-{"duck" if duck else "noduck"}-{codec}', 'description',
                    codec, desc, quick_pick=(n in (7, 9)), min_side=None)
                n += 1

    # Narrations in phrases with pauses of 2-3 s, where the programme shows alone (ducked or not):
    # the pauses belong to the description.
    for n, (level, codec) in enumerate((l, c) for l in (-6, 3) for c in ('flac', 'ac3-192', 'aac-ts192')):
        def paused(S, n=n, level=level):
            _, prog = mono_source(S, 3 * ((n + 4) % 10) + (n % 2), DD)
            narr = S.narration(LANGS[(n + 1) % 3], NF + n + 7, 4.0 if quick else 9.0, 8.0 if quick else 14.0,
                               gap=2.0 + 0.5 * (n % 3))
            return make_description(prog, narr, T0, level, n % 2 == 1)
        add('description-pauses', f'{level:+d}dB-{"duck" if n % 2 else "noduck"}-{codec}', 'description',
            codec, paused, quick_pick=(n == 0), min_side=None)

    for i, codec in enumerate(('wav', 'mp2-192', 'mp3-128j', 'aac-adts128', 'ac3-192', 'opus-96')):
        for j, (kind, af) in enumerate((
                ('inverted', 'pan=stereo|c0=c0|c1=-1*c0'), ('left-only', 'pan=stereo|c0=c0|c1=0*c0'),
                ('right-only', 'pan=stereo|c0=0*c0|c1=c0'))):
            def one(S, k=3 * i + j, af=af):
                _, src = mono_source(S, k + 5, D)
                return make_filtered(src, af)
            add('inverted-one-sided', f'{kind}-{codec}', kind, codec, one,
                quick_pick=(i == 2 and j == 0), min_side=None)

    patterns = {'ms': ('mono', 'stereo'), 'sm': ('stereo', 'mono'), 'msm': ('mono', 'stereo', 'mono')}
    n = 0
    for i, codec in enumerate(('wav', 'flac', 'mp3-128j', 'ac3-192', 'aac-adts128', 'mp2-192',
                               'opus-96', 'vorbis-q4')):
        for material in ('music', 'speech'):
            pat = ('ms', 'sm', 'msm')[n % 3]
            states = patterns[pat]
            part = (5.0 if quick else 12.0 if second else 10.0) if len(states) == 2 else \
                (5.0 if quick else 9.5 if second else 8.0)
            total = part * len(states)
            parts = [(s, part * q, part * (q + 1)) for q, s in enumerate(states)]

            def mixed(S, n=n, material=material, parts=parts, total=total):
                if material == 'music':
                    _, src = stereo_mix(S, n + 3, total)
                else:
                    a = S.speech(LANGS[n % 3], total, first=n)
                    b = S.speech(LANGS[(n + 1) % 3], total, first=n + 1)
                    src = os.path.join(S.dir, f'speech-stereo-{n}-{total:g}.wav')
                    atomic(src, make_speech_stereo(a, b))
                    bounds = active_bounds([a, b], [p[1] for p in parts[1:]])
                    edges = [0.0] + bounds + [total]
                    parts = [(p[0], edges[q], edges[q + 1]) for q, p in enumerate(parts)]
                return make_mixed(src, parts), {'bounds': [p[1] for p in parts[1:]]}
            add('mixed', f'{pat}-{material}-{codec}', 'mixed', codec, mixed,
                quick_pick=(n in (0, 5)), states=list(states),
                bounds=[p[1] for p in parts[1:]], min_side=-22)
            n += 1
    return cases


# ---------------------------------------------------------------------------------------------
# The long cut (--long): recordings of about 5, 15 and 45 minutes, made straight into the coded
# file by one ffmpeg graph (no float master of 45 minutes), from loops of the same sources.

LONG_MINUTES = (5, 15, 45)
LONG_CODECS = ('flac', 'ac3-192', 'aac-ts192')
LONG_PIECE = 60.0  # s per excerpt in a loop
LONG_LEVELS = (-6, 0, 3, 9)  # dB, one narration passage each, in a rotating order


def read_mono(path):
    return read_f32(path, channels=1)


def long_loop(S, kind):
    """A loop of excerpts of LONG_PIECE s one after the other, cached under OUT_DIR/src: 'mono'
    (mono music and downmixes, one channel), 'stereo' (stereo recordings as they are, each with
    its side at -22 dB or more against its mid) or 'dialogue' (two voices placed apart, 60 s)."""
    out = os.path.join(S.dir, f'long-{kind}.wav')
    if os.path.exists(out):
        return out
    pieces = []
    if kind == 'mono':
        for k in (0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16):
            try:
                pieces.append(mono_source(S, k, LONG_PIECE)[1])
            except CaseError:
                continue
            if len(pieces) == 8:
                break
    elif kind == 'stereo':
        for k in range(len(STEREO_MIXES)):
            try:
                src = stereo_mix(S, k, LONG_PIECE)[1]
            except CaseError:
                continue
            if side_mid_db(src) >= -22:
                pieces.append(src)
            if len(pieces) == 8:
                break
    else:
        a = S.speech('ru', LONG_PIECE, first=0)
        b = S.speech('de', LONG_PIECE, first=1)
        atomic(out, make_speech_stereo(a, b))
        return out
    ch = 1 if kind == 'mono' else 2

    def make(tmp):
        args = []
        for p in pieces:
            args += ['-i', p]
        graph = ''.join(f'[{i}:a]' for i in range(len(pieces))) + f'concat=n={len(pieces)}:v=0:a=1[a]'
        ffmpeg(*args, '-filter_complex', graph, '-map', '[a]', '-ac', ch, '-c:a', 'pcm_f32le', tmp)
    atomic(out, make)
    return out


def long_description(S, n, minutes, duck):
    """The mono loop in both channels for `minutes`, four narrations added on the right at
    LONG_LEVELS against the programme over each (phrases 0.4 s apart, or 2-3 s apart), the right's
    programme ducked by 9 dB around each with `duck`. Returns the graph's inputs and filters, the
    narrations' spans and a bound of the peak."""
    prog = long_loop(S, 'mono')
    p = read_mono(prog)
    loop_s = len(p) / RATE
    total = minutes * 60.0
    levels = LONG_LEVELS[n % 4:] + LONG_LEVELS[:n % 4]
    spans, inputs, parts, enables = [], [], [], []
    loudest = 0.0  # the narrations do not overlap: the loudest one's peak bounds the sum's
    for q, level in enumerate(levels):
        gap = (0.4, 2.0, 0.4, 2.5)[(q + n) % 4]
        narr = S.narration(LANGS[(n + q) % 3], 3 * n + q, 8.0, 14.0, gap=gap)
        nd = duration(narr)
        t0 = round(total * (0.12 + 0.25 * q) + 7.0 * (n % 3), 3)
        a = read_mono(narr)
        i0 = int((t0 % loop_s) * RATE)
        seg = p[i0:i0 + int(nd * RATE)]
        if len(seg) < int(nd * RATE):  # the passage runs over the loop's end
            seg = seg + p[:int(nd * RATE) - len(seg)]
        g = level + db(rms(seg)) - db(rms(a))
        loudest = max(loudest, max(max(a), -min(a)) * 10 ** (g / 20))
        spans.append((t0, round(t0 + nd, 4)))
        inputs += ['-i', narr]
        parts.append(f'[{q + 1}:a]aresample={RATE},aformat=channel_layouts=mono,volume={g:.3f}dB,'
                     f'adelay=delays={int(round(t0 * RATE))}S:all=1,apad[n{q}]')
        enables.append(f'between(t,{t0 - 0.2:.3f},{t0 + nd + 0.2:.3f})')
    duckf = f"volume=volume=-9dB:enable='{'+'.join(enables)}'" if duck else 'anull'
    graph = (f'[0:a]aformat=channel_layouts=mono,atrim=end_sample={int(total * RATE)},asplit[pl][pr0];'
             f'[pr0]{duckf}[pr];' + ';'.join(parts) + ';' +
             '[pr]' + ''.join(f'[n{q}]' for q in range(4)) +
             f'amix=inputs=5:normalize=0:duration=first[r];[pl][r]join=inputs=2:channel_layout=stereo[j]')
    return ['-stream_loop', '-1', '-i', prog, *inputs], graph, spans, max(max(p), -min(p)) + loudest


def long_other(S, kind, minutes):
    """A negative of `minutes`: 'stereo' music, 'mono' (the mono loop in both channels), 'mixed'
    (the stereo loop, every other 45 s its downmix in both channels) or 'dialogue'."""
    src = long_loop(S, 'mono' if kind == 'mono' else 'dialogue' if kind == 'dialogue' else 'stereo')
    a = read_f32(src, channels=1 if kind == 'mono' else 2)
    peak = max(max(a), -min(a))
    n = int(minutes * 60 * RATE)
    head = f'[0:a]atrim=end_sample={n}'
    if kind == 'mono':
        graph = f'{head},pan=stereo|c0=c0|c1=c0[j]'
    elif kind == 'mixed':
        graph = (f"{head},asplit[s0][m0];[m0]{DOWNMIX},volume=0:enable='lt(mod(t,90),45)'[m];"
                 f"[s0]volume=0:enable='gte(mod(t,90),45)'[s];[s][m]amix=inputs=2:normalize=0[j]")
    else:
        graph = f'{head},anull[j]'
    return ['-stream_loop', '-1', '-i', src], graph, peak


def build_long_cases():
    cases = []
    for minutes in LONG_MINUTES:
        n = 0
        for codec in LONG_CODECS:
            for duck in (False, True):
                cases.append(dict(chain=f'long-description-{minutes}min', codec=codec, expect='description',
                                  name=f'long-description-{minutes}min-{n:02d}-{"duck" if duck else "noduck"}-{codec}',
                                  make=lambda S, n=n, m=minutes, d=duck: long_description(S, n, m, d)))
                n += 1
        for q, kind in enumerate(('stereo', 'mono', 'mixed', 'dialogue')):
            codec = LONG_CODECS[(q + LONG_MINUTES.index(minutes)) % 3]
            cases.append(dict(chain=f'long-negative-{minutes}min', codec=codec,
                              expect={'dialogue': 'no-description'}.get(kind, kind),
                              name=f'long-negative-{minutes}min-{kind}-{codec}',
                              make=lambda S, k=kind, m=minutes: long_other(S, k, m)))
    return cases


def build_long_case(S, out_dir, c):
    out = os.path.join(out_dir, 'cases', f'{c["name"]}.{CODECS[c["codec"]][0]}')
    meta_path = os.path.join(out_dir, 'cases', c['name'] + '.json')
    if os.path.exists(meta_path) and os.path.exists(out):
        with open(meta_path) as f:
            meta = json.load(f)
        meta['file'] = out
        return meta
    made = c['make'](S)
    meta = {}
    if c['expect'] == 'description':
        inputs, graph, spans, peak = made
        meta['narrations'] = spans
    else:
        inputs, graph, peak = made
    gain = -1.0 - db(peak)
    atomic(out, lambda tmp: ffmpeg(*inputs, '-filter_complex', f'{graph};[j]volume={gain:.3f}dB[a]',
                                   '-map', '[a]', *CODECS[c['codec']][1], tmp))
    with open(meta_path + '.tmp', 'w') as f:
        json.dump(meta, f)
    os.replace(meta_path + '.tmp', meta_path)
    meta['file'] = out
    return meta


def score_long(c, meta, res, delay):
    """(right, what it got, boundary error in ms or None, passages right). A description: one
    description region per narration passage, its edges within 1 s of the passage's, and no
    other description region; a negative: its verdict and no description region."""
    if res is None or res.get('verdict') is None:
        return False, 'no verdict', None, 0
    v = res['verdict']
    regs = merged_regions(res.get('regions') or [])
    desc = [(a / 1000, b / 1000) for s, a, b in regs if s == 'description']
    got = v + f' ({len(regs)} regions; description ' + \
        (', '.join(f'{a:.2f}-{b:.2f}' for a, b in desc) or 'none') + ')'
    if c['expect'] != 'description':
        ok = not desc and (v == c['expect'] or (c['expect'] == 'no-description' and v != 'description'))
        return ok, got, None, 0
    matched, worst, used = 0, None, set()
    for t0, t1 in meta['narrations']:
        t0, t1 = t0 + delay, t1 + delay
        over = [k for k, (a, b) in enumerate(desc) if a < t1 and b > t0]
        if len(over) != 1:
            continue
        a, b = desc[over[0]]
        err = max(abs(a - t0), abs(b - t1)) * 1000
        worst = max(worst or 0.0, err)
        used.add(over[0])
        matched += err <= 1000
    n = len(meta['narrations'])
    return matched == n and len(used) == len(desc), got, worst, matched


# ---------------------------------------------------------------------------------------------
# Building, running, scoring.

# Quick-mode cases that the program gets right today: a wrong one fails the run (CI).
MUST_PASS = ['coded-mono-00-wav-m0', 'coded-wide-01-wav-w1', 'coded-narrow-04-mp2-192-n4',
             'transfer-stereo-00-h40-d2e-wav', 'description-07-+0dB-noduck-ac3-192',
             'inverted-one-sided-06-inverted-mp3-128j', 'mixed-00-ms-music-wav',
             # right since stretches are judged over seconds
             'transfer-mono-01-h45-d4e-flac', 'rate-conversion-03-mono-post-aac-adts128',
             # right since a narration's pauses lie inside its region
             'description-pauses-00--6dB-noduck-flac', 'description-09-+0dB-duck-flac']


def case_ext(c):
    return 'flac' if c.get('src_mode') in ('post', 'both') else CODECS[c['codec']][0]


def build_case(S, out_dir, c):
    """Makes the case's file unless it exists; returns its metadata (with 'file', or 'dropped')."""
    out = os.path.join(out_dir, 'cases', f'{c["name"]}.{case_ext(c)}')
    meta_path = os.path.join(out_dir, 'cases', c['name'] + '.json')
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if 'dropped' in meta or os.path.exists(out):
            meta['file'] = out
            return meta
    master = os.path.join(out_dir, 'masters', c['name'] + '.wav')
    made = c['make'](S)
    meta = {}
    if isinstance(made, tuple):
        made, extra = made
        meta.update(extra)
    atomic(master, made)
    try:
        if c['min_side'] is not None:
            if c['expect'] == 'mixed':
                bounds = meta['bounds']
                span = [(a, b) for (st, a, b) in zip(c['states'], [0.0] + bounds, bounds + [None])
                        if st == 'stereo']
                side = min(side_mid_db(master, a, b) for a, b in span)
            else:
                side = side_mid_db(master)
            meta['sideDb'] = round(side, 1)
            if side < c['min_side']:
                meta['dropped'] = f'side {side:.1f} dB against mid: too narrow to call stereo'
        if 'dropped' not in meta:
            mode = c.get('src_mode')
            if mode is None:
                encode(master, c['codec'], out)
            elif mode == 'pre':
                encode(master, c['codec'], out, rate=48000)
            else:
                coded = os.path.join(out_dir, 'masters', f'{c["name"]}.{CODECS[c["codec"]][0]}')
                encode(master, c['codec'], coded, rate=48000 if mode == 'both' else None)
                back = 44100 if mode == 'both' else 48000
                atomic(out, lambda tmp: ffmpeg('-i', coded, '-af', f'aresample={back}:resampler=soxr',
                                               '-c:a', 'flac', '-sample_fmt', 's16', tmp))
                os.remove(coded)
    finally:
        os.remove(master)
    with open(meta_path + '.tmp', 'w') as f:
        json.dump(meta, f)
    os.replace(meta_path + '.tmp', meta_path)
    meta['file'] = out
    return meta


def merged_regions(regions):
    out = []
    for r in regions:
        if out and out[-1][0] == r['state']:
            out[-1][2] = r['endMs']
        else:
            out.append([r['state'], r['startMs'], r['endMs']])
    return out


def score(c, meta, res, delay):
    """(right, what it got, boundary error in ms or None)."""
    if res is None:
        return False, 'no output', None
    v = res.get('verdict')
    if v is None:
        return False, f'no verdict ({res.get("errorCode") or res.get("verdictError") or res.get("result")})', None
    regs = merged_regions(res.get('regions') or [])
    got = v + (' [' + ', '.join(f'{s} {a / 1000:.2f}-{b / 1000:.2f}' for s, a, b in regs) + ']'
               if len(regs) > 1 else '')
    if c['expect'] == 'mixed':
        if v != 'mixed' or [r[0] for r in regs] != c['states']:
            return False, got, None
        err = max(abs(regs[q + 1][1] / 1000 - (b + delay)) for q, b in enumerate(meta['bounds'])) * 1000
        tol = 100 if CODECS[c['codec']][2] else 50
        return err <= tol, got, err
    if c['expect'] == 'description':
        if v != 'description':
            return False, got, None
        desc = [r for r in regs if r[0] == 'description']
        t0, t1 = (t + delay for t in meta['narration'])
        err = max(abs(desc[0][1] / 1000 - t0), abs(desc[-1][2] / 1000 - t1)) * 1000
        # One region from the first words to the last: the narration's pauses lie inside it.
        return err <= 1000 and len(desc) == 1, got, err
    return v == c['expect'], got, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('cli')
    ap.add_argument('out')
    ap.add_argument('--quick', action='store_true')
    ap.add_argument('--second-cut', action='store_true')
    ap.add_argument('--long', action='store_true')
    ap.add_argument('--jobs', type=int, default=2)
    args = ap.parse_args()
    out = os.path.join(args.out, 'quick' if args.quick else 'second-cut' if args.second_cut
                       else 'long' if args.long else 'full')
    for d in ('cases', 'masters', 'src'):
        os.makedirs(os.path.join(out, d), exist_ok=True)
    S = Sources(out)
    if args.long:
        cases = build_long_cases()
    else:
        cases = [c for c in build_cases(args.quick, args.second_cut) if c['quick'] or not args.quick]

    t_start = time.monotonic()
    delays = {}
    for c in cases:
        if c['expect'] in ('mixed', 'description') and c['codec'] not in delays:
            delays[c['codec']] = codec_delay_s(out, c['codec']) if CODECS[c['codec']][2] else 0.0
    metas, failed = {}, []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futs = {pool.submit(build_long_case if args.long else build_case, S, out, c): c for c in cases}
        for f in concurrent.futures.as_completed(futs):
            c = futs[f]
            try:
                metas[c['name']] = f.result()
            except (CaseError, OSError, ValueError) as e:
                failed.append((c['name'], str(e)))
    t_built = time.monotonic()

    runnable = [c for c in cases if c['name'] in metas and 'dropped' not in metas[c['name']]]
    files = [metas[c['name']]['file'] for c in runnable]
    # The long cut measures the narration test in long recordings, which takes --long-narrations.
    extra = ['--long-narrations'] if args.long else []
    r = subprocess.run([args.cli, '--json', *extra, '-j', str(args.jobs), *files], stdout=subprocess.PIPE)
    if r.returncode not in (0, 1, 3):
        print(f'monodar-cli exited with {r.returncode}', file=sys.stderr)
        return 2
    results = {}
    for line in r.stdout.decode().splitlines():
        try:
            o = json.loads(line)
        except ValueError:
            continue
        results[o.get('file')] = o
    t_ran = time.monotonic()

    chains = []
    rows = {}
    wrong = []
    log = []
    passages = [0, 0]  # the long cut: narration passages right, of
    cost = {}  # the long cut: per length, files, bytes read, bytes of the files
    for c in runnable:
        meta = metas[c['name']]
        res = results.get(meta['file'])
        if args.long:
            ok, got, err, found = score_long(c, meta, res, delays.get(c['codec'], 0.0))
            if c['expect'] == 'description':
                passages[0] += found
                passages[1] += len(meta['narrations'])
            length = c['chain'].rsplit('-', 1)[1]
            k = cost.setdefault(length, [0, 0, 0])
            k[0] += 1
            k[1] += (res or {}).get('bytesRead', 0)
            k[2] += os.path.getsize(meta['file'])
        else:
            ok, got, err = score(c, meta, res, delays.get(c['codec'], 0.0))
        if c['chain'] not in rows:
            chains.append(c['chain'])
            rows[c['chain']] = dict(cases=0, right=0, err=None, errs=0)
        row = rows[c['chain']]
        row['cases'] += 1
        row['right'] += ok
        if err is not None:
            row['err'] = max(row['err'] or 0.0, err)
            row['errs'] += 1
        if not ok:
            wrong.append((c['name'], c['expect'], got, err, meta.get('sideDb')))
        log.append(dict(case=c['name'], chain=c['chain'], expect=c['expect'], got=got, right=bool(ok),
                        boundaryErrorMs=err, **{k: v for k, v in meta.items() if k != 'file'}))
    # A new file put in place of the old one: a copy of the corpus made with hard links (cp -al)
    # shares the old results.jsonl with the corpus it was copied from, and writing into it
    # would change theirs too.
    results = os.path.join(out, 'results.jsonl')
    with open(results + '.new', 'w') as f:
        for entry in log:
            f.write(json.dumps(entry) + '\n')
    os.replace(results + '.new', results)

    print(f'{"chain":<20} {"cases":>5} {"right":>5} {"wrong":>5} {"max boundary error":>19}')
    total = right = 0
    for ch in chains:
        row = rows[ch]
        e = f'{row["err"]:.0f} ms ({row["errs"]})' if row['err'] is not None else '-'
        print(f'{ch:<20} {row["cases"]:>5} {row["right"]:>5} {row["cases"] - row["right"]:>5} {e:>19}')
        total += row['cases']
        right += row['right']
    print(f'{"overall":<20} {total:>5} {right:>5} {total - right:>5}   score {100.0 * right / max(1, total):.1f} %')
    print('(boundary error: the largest over the cases whose regions have the expected states, after '
          'the measured codec delay: ' + ', '.join(f'{k} {v * 1000:.1f} ms' for k, v in sorted(delays.items())
                                                   if v) + '; in parentheses how many cases)')
    if args.long:
        print(f'narration passages in one description region each, edges within 1 s: '
              f'{passages[0]} of {passages[1]}')
        for length, (files_n, read, size) in cost.items():
            print(f'{length}: {files_n} files, bytesRead {read / 1e6:.1f} MB of {size / 1e6:.1f} MB '
                  f'({100.0 * read / max(1, size):.2f} % of the coded bytes)')
    dropped = [(c['name'], metas[c['name']]['dropped']) for c in cases
               if c['name'] in metas and 'dropped' in metas[c['name']]]
    if dropped:
        print(f'\nleft out ({len(dropped)}):')
        for n, why in dropped:
            print(f'  {n}: {why}')
    if failed:
        print(f'\nnot made ({len(failed)}):')
        for n, why in failed:
            print(f'  {n}: {why}')
    if wrong:
        print(f'\nwrong ({len(wrong)}):')
        for n, exp, got, err, side in wrong:
            extra = (f'; boundary error {err:.0f} ms' if err is not None else '') + \
                (f'; side {side} dB' if side is not None else '')
            print(f'  {n}: expected {exp}, got {got}{extra}')
    print(f'\ntimes: making {t_built - t_start:.0f} s, monodar-cli {t_ran - t_built:.1f} s '
          f'({len(files)} files); files in {out}')

    if args.quick:
        names = {c['name']: c for c in runnable}
        wrong_names = {w[0] for w in wrong}
        broken = [n for n in MUST_PASS if n not in names or n in wrong_names]
        if broken:
            print('\nmust-pass cases that failed: ' + ', '.join(broken))
            return 1
        print(f'\nmust-pass cases: all {len(MUST_PASS)} right')
    if not runnable:
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(main())
