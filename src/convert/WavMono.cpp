#include "convert/WavMono.h"

#include "analysis/RiffWave.h"
#include "convert/NewFile.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace monodar::convert {
namespace {

constexpr uint32_t SpeakerFrontCentre = 0x4;
constexpr size_t BlockBytes = 256 * 1024;  // frames read per block: this many bytes of input

void Put16(uint8_t* b, uint16_t v) {
    b[0] = uint8_t(v);
    b[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
}

// What the fmt payload says; Refusal and CodecOnly of `layout` are set when it cannot be written.
void CheckFormat(std::span<const uint8_t> body, WavLayout& layout) {
    const WaveFormat fmt = *ParseWaveFormat(body);
    uint16_t tag = fmt.Tag;
    layout.Channels = fmt.Channels;
    layout.SampleRate = fmt.SampleRate;
    layout.BlockAlign = fmt.BlockAlign;
    const uint16_t bits = fmt.Bits;
    if (tag == WaveFormatExtensible) {
        if (body.size() < 40) {
            layout.Refusal = "the extensible fmt chunk is too short";
            return;
        }
        tag = fmt.StandardSubFormat ? *fmt.SubTag : 0;
    }
    const bool pcm = tag == WaveFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = tag == WaveFormatFloat && (bits == 32 || bits == 64);
    if (!pcm && !flt) {
        layout.CodecOnly = true;
        layout.Refusal = "not PCM or float samples";
        return;
    }
    if (layout.Channels != 2) {
        layout.Refusal = std::to_string(layout.Channels) + " channels: the others would be lost";
        return;
    }
    if (layout.BlockAlign != 2 * (bits / 8) || layout.SampleRate == 0)
        layout.Refusal = "the fmt chunk contradicts itself (block align " +
                         std::to_string(layout.BlockAlign) + " for " + std::to_string(bits) + "-bit stereo)";
}

void CopyBytes(const InputFile& file, uint64_t offset, uint64_t count, int out,
               std::vector<uint8_t>& buffer) {
    while (count > 0) {
        const size_t n = size_t(std::min<uint64_t>(count, buffer.size()));
        file.ReadExact(offset, buffer.data(), n);
        WriteAll(out, buffer.data(), n);
        offset += n;
        count -= n;
    }
}

uint64_t PadOf(uint64_t size) {
    return size & 1;
}

// The RIFF size of the copy: "WAVE", then every chunk with the data chunk at one channel.
uint64_t MonoRiffSize(const WavLayout& layout) {
    const uint64_t monoData = layout.Frames * (layout.BlockAlign / 2u);
    uint64_t riffSize = 4;
    for (size_t i = 0; i < layout.Chunks.size(); ++i) {
        const uint64_t size = i == layout.DataIndex ? monoData : layout.Chunks[i].Size;
        riffSize += 8 + size + PadOf(size);
    }
    return riffSize;
}

}  // namespace

WavLayout ReadWavLayout(const InputFile& file) {
    WavLayout layout;
    uint8_t head[12];
    if (file.ReadUpTo(0, head, sizeof head) < sizeof head || !IsRiffWave(head)) return layout;
    layout.IsWave = true;
    // The chunks are walked to the file's end, as the verdict's frame reader walks them, so that
    // a RIFF size that says too little hides no data chunk. The RIFF size still says where the
    // chunks end: after the data chunk, what starts past it is not copied (a recorder that never
    // finished leaves the size unset, 0 or all ones, and then nothing is past it).
    const uint32_t riffField = Le32(head + 4);
    const bool riffSet = riffField != 0 && riffField != 0xFFFFFFFFu;
    const uint64_t riffEnd = 8 + uint64_t(riffField);
    const uint64_t end = file.Size();
    // Every chunk is kept, in order; the first data chunk (after the fmt chunk) may be cut short
    // or run to the file's end, no other chunk may.
    bool haveFmt = false, haveData = false;
    WalkRiffChunks(file, end, [&](const RiffChunk& found) {
        WavChunk chunk;
        std::memcpy(chunk.Id, found.Id, 4);
        chunk.Offset = found.Offset;
        chunk.Size = found.Size;
        const uint64_t there = end - found.Body();
        if (haveData && riffSet && found.Offset >= riffEnd) return ChunkStep::Stop;
        if (found.Is("data") && !haveData) {
            if (!haveFmt) {
                layout.Refusal = "the data chunk comes before the fmt chunk";
                return ChunkStep::Stop;
            }
            haveData = true;
            layout.DataIndex = layout.Chunks.size();
            layout.DataBytes = DataChunkBytes(found.Size, there);
            if (layout.BlockAlign > 0) layout.Frames = layout.DataBytes / layout.BlockAlign;
            layout.Chunks.push_back(chunk);
            // Data that runs to the file's end (an unset size, or a file cut short) has nothing
            // after it; its own size would otherwise send the walk into the samples.
            return layout.DataBytes == found.Size ? ChunkStep::Next : ChunkStep::Stop;
        }
        if (chunk.Size > there) {
            layout.Refusal = "the file is cut short inside its \"" + std::string(chunk.Id, 4) + "\" chunk";
            return ChunkStep::Stop;
        }
        if (found.Is("fmt ") && !haveFmt) {
            if (chunk.Size < 16) {
                layout.Refusal = "the fmt chunk is too short";
                return ChunkStep::Stop;
            }
            std::vector<uint8_t> fmt(chunk.Size);
            file.ReadExact(found.Body(), fmt.data(), fmt.size());
            CheckFormat(fmt, layout);
            if (!layout.Refusal.empty()) return ChunkStep::Stop;
            haveFmt = true;
            layout.FmtIndex = layout.Chunks.size();
        }
        layout.Chunks.push_back(chunk);
        return ChunkStep::Next;
    });
    if (layout.Refusal.empty() && (!haveFmt || !haveData))
        layout.Refusal = haveFmt ? "no data chunk" : "no fmt chunk";
    if (layout.Refusal.empty() && MonoRiffSize(layout) > 0xFFFFFFFFu)
        layout.Refusal = "the one-channel copy would be larger than the 4 GiB a WAV file can hold";
    return layout;
}

void WriteMonoWav(const InputFile& file, const WavLayout& layout, int channel, int out) {
    const uint32_t sampleBytes = layout.BlockAlign / 2u;
    const uint64_t monoData = layout.Frames * sampleBytes;
    const uint64_t riffSize = MonoRiffSize(layout);
    if (riffSize > 0xFFFFFFFFu) throw std::length_error("a WAV file holds at most 4 GiB");
    std::vector<uint8_t> buffer(BlockBytes - BlockBytes % layout.BlockAlign);
    uint8_t head[12] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    Put32(head + 4, uint32_t(riffSize));
    WriteAll(out, head, sizeof head);
    const uint8_t zero = 0;

    for (size_t i = 0; i < layout.Chunks.size(); ++i) {
        const WavChunk& chunk = layout.Chunks[i];
        if (i == layout.FmtIndex) {
            std::vector<uint8_t> fmt(8 + size_t(chunk.Size));
            file.ReadExact(chunk.Offset, fmt.data(), fmt.size());
            if (PadOf(chunk.Size)) fmt.push_back(0);
            uint8_t* p = fmt.data() + 8;
            Put16(p + 2, 1);
            Put32(p + 8, layout.SampleRate * sampleBytes);
            Put16(p + 12, uint16_t(sampleBytes));
            if (Le16(p) == WaveFormatExtensible) Put32(p + 20, SpeakerFrontCentre);
            WriteAll(out, fmt.data(), fmt.size());
        } else if (i == layout.DataIndex) {
            uint8_t header[8] = {'d', 'a', 't', 'a'};
            Put32(header + 4, uint32_t(monoData));
            WriteAll(out, header, sizeof header);
            std::vector<uint8_t> mono(buffer.size() / 2);
            uint64_t offset = chunk.Offset + 8;
            for (uint64_t left = layout.Frames; left > 0;) {
                const size_t frames = size_t(std::min<uint64_t>(left, buffer.size() / layout.BlockAlign));
                file.ReadExact(offset, buffer.data(), frames * layout.BlockAlign);
                const uint8_t* from = buffer.data() + size_t(channel) * sampleBytes;
                uint8_t* to = mono.data();
                for (size_t f = 0; f < frames; ++f, from += layout.BlockAlign, to += sampleBytes)
                    std::memcpy(to, from, sampleBytes);
                WriteAll(out, mono.data(), frames * sampleBytes);
                offset += frames * layout.BlockAlign;
                left -= frames;
            }
            if (PadOf(monoData)) WriteAll(out, &zero, 1);
        } else {
            CopyBytes(file, chunk.Offset, 8 + uint64_t(chunk.Size), out, buffer);
            // The pad byte as it is in the file; a zero when the file ends right before it.
            if (PadOf(chunk.Size)) {
                uint8_t pad = 0;
                file.ReadUpTo(chunk.Offset + 8 + chunk.Size, &pad, 1);
                WriteAll(out, &pad, 1);
            }
        }
    }
}

}  // namespace monodar::convert
