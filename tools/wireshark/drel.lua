-- SPDX-License-Identifier: MIT
-- drel.lua: Wireshark and tshark dissector for drel, the reliable transport
-- of the quelmo, brisko and olvek receivers, carried in UDP datagrams.
--
-- One datagram is one packet: a 12-byte header of three unsigned 32-bit
-- words in network byte order (type, win, seq) and 0 to 1024 payload bytes.
--
-- Load it for one run:      tshark -X lua_script:drel.lua -o drel.ports:9000-9001 ...
-- or for good:              put it in a Lua plugin folder (tshark -G folders)
-- Any UDP port by hand:     Decode As... (tshark: -d udp.port==9000,drel)
-- Guessing from contents:   -o drel.heuristic:TRUE (off by default)
--
-- Like TCP's, it follows each conversation through the capture and marks
-- retransmissions, segments the capture missed before the one it holds,
-- segments out of order, duplicate acknowledgements and segments beyond the
-- window, and names the frame that acknowledged each segment. That last one
-- looks forward, so tshark needs two passes (-2) to show it.

-- Wireshark runs its plugin folders and the -X scripts in one Lua state, the
-- plugins first: once this file is installed as a plugin, another copy of it
-- (named with -X, or linked into the personal folder too) must stand aside
-- rather than fail to register drel a second time.
if _G.drel_dissector_loaded then
    return
end
_G.drel_dissector_loaded = true

local DREL_HEADER = 12
local DREL_MAX_PAYLOAD = 1024
local DREL_MAX_PACKET = DREL_HEADER + DREL_MAX_PAYLOAD
local DREL_DAT, DREL_ACK, DREL_SYN, DREL_FIN, DREL_RST = 1, 2, 3, 4, 5
local SEQ_SPACE = 4294967296  -- sequence numbers wrap modulo 2^32

local drel = Proto("drel", "drel reliable transport")

-- ==== fields and expert notes =============================================

local type_names = {
    [DREL_DAT] = "dat",
    [DREL_ACK] = "ack",
    [DREL_SYN] = "syn",
    [DREL_FIN] = "fin",
    [DREL_RST] = "rst",
}

-- Frame types only tell Wireshark which arrow to draw by a frame number;
-- a version without them shows plain frame numbers.
local ftype = frametype or {}

local f_type = ProtoField.uint32("drel.type", "Type", base.DEC, type_names)
local f_win = ProtoField.uint32("drel.win", "Window", base.DEC)
local f_seq = ProtoField.uint32("drel.seq", "Sequence number", base.DEC)
local f_seq_raw = ProtoField.uint32("drel.seq_raw", "Sequence number (raw)", base.DEC)
local f_len = ProtoField.uint32("drel.len", "Payload length", base.DEC)
local f_data = ProtoField.bytes("drel.data", "Payload")
local f_analysis = ProtoField.none("drel.analysis", "Sequence analysis")
local f_acked_by = ProtoField.framenum("drel.analysis.acked_by",
    "Acknowledged in frame", base.NONE, ftype.ACK)
local f_dup_num = ProtoField.uint32("drel.analysis.duplicate_ack_num",
    "Duplicate acknowledgement number", base.DEC)
local f_dup_frame = ProtoField.framenum("drel.analysis.duplicate_ack_frame",
    "Duplicate of the acknowledgement in frame", base.NONE, ftype.DUP_ACK)
drel.fields = { f_type, f_win, f_seq, f_seq_raw, f_len, f_data,
                f_analysis, f_acked_by, f_dup_num, f_dup_frame }

local e_unknown = ProtoExpert.new("drel.unknown_type", "Unknown packet type",
                                  expert.group.PROTOCOL, expert.severity.WARN)
local e_short = ProtoExpert.new("drel.short", "Datagram shorter than the 12-byte header",
                                expert.group.MALFORMED, expert.severity.ERROR)
local e_long = ProtoExpert.new("drel.long", "Datagram longer than the largest packet",
                               expert.group.MALFORMED, expert.severity.ERROR)
local e_retransmission = ProtoExpert.new("drel.analysis.retransmission",
    "Retransmission", expert.group.SEQUENCE, expert.severity.NOTE)
local e_duplicate_ack = ProtoExpert.new("drel.analysis.duplicate_ack",
    "Duplicate acknowledgement", expert.group.SEQUENCE, expert.severity.NOTE)
local e_window_exceeded = ProtoExpert.new("drel.analysis.window_exceeded",
    "Data segment beyond the receiver's window", expert.group.SEQUENCE, expert.severity.WARN)
local e_lost_segment = ProtoExpert.new("drel.analysis.lost_segment",
    "Previous segment not captured", expert.group.SEQUENCE, expert.severity.WARN)
local e_out_of_order = ProtoExpert.new("drel.analysis.out_of_order",
    "Out-of-order segment", expert.group.SEQUENCE, expert.severity.WARN)
drel.experts = { e_unknown, e_short, e_long, e_retransmission, e_duplicate_ack,
                 e_window_exceeded, e_lost_segment, e_out_of_order }

-- ==== preferences =========================================================

drel.prefs.ports = Pref.range("UDP ports", "",
    "UDP ports decoded as drel: the receiver's port, the sender's port, or both", 65535)
drel.prefs.heuristic = Pref.bool("Guess drel on any UDP port", false,
    "Take a UDP datagram of 12 to 1036 bytes whose first word is a type from 1 to 5 for drel")
drel.prefs.relative_sequence_numbers = Pref.bool("Relative sequence numbers", true,
    "Show sequence numbers counted from the SYN that opened the connection " ..
    "(the raw number stays in drel.seq_raw)")

-- ==== conversation analysis ===============================================
--
-- A conversation is the traffic between two address-and-port ends, in both
-- directions; each direction is a flow of data segments from one end, with
-- the acknowledgements for them from the other. Wireshark dissects every
-- frame again whenever it is shown or filtered, in any order, so the
-- analysis runs once, on the first pass in capture order, and keeps its
-- findings per frame; every later pass only reads them.

local conversations = {}   -- "end end" -> conversation
local frame_analysis = {}  -- frame number -> findings of the first pass

function drel.init()
    conversations = {}
    frame_analysis = {}
end

-- The signed distance from b to a, modulo 2^32: sequence numbers are
-- ordered by it, so that the order holds across the wrap.
local function drel_seq_diff(a, b)
    local d = (a - b) % SEQ_SPACE
    if d >= SEQ_SPACE / 2 then
        d = d - SEQ_SPACE
    end
    return d
end

local function drel_new_flow()
    return {
        seen = {},        -- seq -> frame of the first data segment with it
        highest = nil,    -- the highest seq of a data segment
        last_ack = nil,   -- the last acknowledgement: seq, win, frame, repeats
        edge = nil,       -- the highest right edge (seq + win) acknowledged
        ack_hi = nil,     -- the highest acknowledged seq
        -- Data frames no acknowledgement has covered yet: from ack_hi up,
        -- listed by seq (npending seqs); below ack_hi (sent after it), in
        -- one list.
        pending = {},
        npending = 0,
        stale = {},
    }
end

local function drel_new_conversation()
    return {
        flows = { drel_new_flow(), drel_new_flow() },  -- data from end 1, from end 2
        opener = nil,       -- the end that sent a SYN
        base = nil,         -- the seq relative numbers count from
        base_fixed = false, -- the other end's first acknowledgement fixed it
        ended = false,      -- a FIN or an RST was seen
    }
end

-- The key of a datagram's conversation, and which end (1 or 2) sent it.
local function drel_conversation_key(pinfo)
    local src = tostring(pinfo.src) .. ":" .. pinfo.src_port
    local dst = tostring(pinfo.dst) .. ":" .. pinfo.dst_port
    if dst < src then
        return dst .. " " .. src, 2
    end
    return src .. " " .. dst, 1
end

-- Every data frame waiting on seq s is acknowledged by frame ack_frame.
local function drel_settle_seq(flow, s, ack_frame)
    for _, frame in ipairs(flow.pending[s]) do
        frame_analysis[frame].acked_by = ack_frame
    end
    flow.pending[s] = nil
    flow.npending = flow.npending - 1
end

-- An acknowledgement of ack_seq covers every waiting segment below it. The
-- waiting ones from ack_hi up are visited by seq or all at once, whichever
-- is fewer, so a jump of the acknowledged number costs no more than what
-- waits.
local function drel_settle(flow, ack_seq, ack_frame)
    if #flow.stale > 0 then
        local kept = {}
        for _, w in ipairs(flow.stale) do
            if drel_seq_diff(w.seq, ack_seq) < 0 then
                frame_analysis[w.frame].acked_by = ack_frame
            else
                kept[#kept + 1] = w
            end
        end
        flow.stale = kept
    end
    local hi = flow.ack_hi
    if hi ~= nil and drel_seq_diff(ack_seq, hi) <= 0 then
        return
    end
    if hi ~= nil and drel_seq_diff(ack_seq, hi) <= flow.npending then
        local s = hi
        while s ~= ack_seq do
            if flow.pending[s] ~= nil then
                drel_settle_seq(flow, s, ack_frame)
            end
            s = (s + 1) % SEQ_SPACE
        end
    else
        for s in pairs(flow.pending) do
            if drel_seq_diff(s, ack_seq) < 0 then
                drel_settle_seq(flow, s, ack_frame)
            end
        end
    end
    flow.ack_hi = ack_seq
end

-- A data segment. Against the highest one before it: one more is the
-- next in order; further above, the capture missed those between (taken
-- between a relay that lost them and the receiver, say); below, a segment
-- the capture never held is out of order, one it did hold is sent again.
local function drel_analyse_data(flow, r, frame, seq)
    local first = flow.seen[seq]
    if first ~= nil then
        r.retransmission_of = first
    else
        flow.seen[seq] = frame
    end
    local hi = flow.highest
    local above = 1  -- the flow's first data segment is in order
    if hi ~= nil then
        above = drel_seq_diff(seq, hi)
    end
    if above > 1 then
        r.missed_from, r.missed = (hi + 1) % SEQ_SPACE, above - 1
    elseif above < 0 and first == nil then
        r.out_of_order_below = hi
    end
    if above > 0 then
        flow.highest = seq
    end
    if flow.edge ~= nil and drel_seq_diff(seq, flow.edge) > 0 then
        r.exceeded_edge = flow.edge
    end
    if flow.ack_hi ~= nil and drel_seq_diff(seq, flow.ack_hi) < 0 then
        flow.stale[#flow.stale + 1] = { seq = seq, frame = frame }
        return
    end
    local waiting = flow.pending[seq]
    if waiting == nil then
        waiting = {}
        flow.pending[seq] = waiting
        flow.npending = flow.npending + 1
    end
    waiting[#waiting + 1] = frame
end

local function drel_analyse_ack(flow, r, frame, seq, win)
    local last = flow.last_ack
    if last ~= nil and last.seq == seq and last.win == win then
        last.repeats = last.repeats + 1
        r.dup_of, r.dup_num = last.frame, last.repeats
    else
        flow.last_ack = { seq = seq, win = win, frame = frame, repeats = 0 }
    end
    local edge = (seq + win) % SEQ_SPACE
    if flow.edge == nil or drel_seq_diff(edge, flow.edge) > 0 then
        flow.edge = edge
    end
    drel_settle(flow, seq, frame)
end

-- The first pass over one datagram with a header. A datagram longer than
-- the largest packet, which the receivers ignore, takes part in the
-- numbering only.
local function drel_analyse(pinfo, ptype, win, seq, size)
    local key, from = drel_conversation_key(pinfo)
    local conv = conversations[key]
    -- A SYN after a FIN or an RST opens a new connection between the same ends.
    if conv == nil or (ptype == DREL_SYN and conv.ended) then
        conv = drel_new_conversation()
        conversations[key] = conv
    end
    local r = {}
    frame_analysis[pinfo.number] = r

    -- Until the other end answers, each SYN counts from itself (a sender
    -- may repeat it with other numbers); the first acknowledgement carries
    -- the number of the SYN that opened the connection.
    if not conv.base_fixed then
        if ptype == DREL_SYN then
            conv.base, conv.opener = seq, from
        elseif ptype == DREL_ACK and conv.opener ~= nil and from ~= conv.opener then
            conv.base, conv.base_fixed = seq, true
        end
    end
    r.base = conv.base
    if ptype == DREL_FIN or ptype == DREL_RST then
        conv.ended = true
    end
    if size > DREL_MAX_PACKET then
        return r
    end
    if ptype == DREL_DAT then
        drel_analyse_data(conv.flows[from], r, pinfo.number, seq)
    elseif ptype == DREL_ACK then
        drel_analyse_ack(conv.flows[3 - from], r, pinfo.number, seq, win)
    end
    return r
end

-- The findings for this frame: made on the first pass, read on the others.
-- A drel packet quoted inside an ICMP error is no packet of its conversation.
local function drel_findings(pinfo, ptype, win, seq, size)
    if pinfo.in_error_pkt then
        return nil
    end
    local r = frame_analysis[pinfo.number]
    if r == nil and not pinfo.visited then
        r = drel_analyse(pinfo, ptype, win, seq, size)
    end
    return r
end

-- A sequence number as shown: relative to the conversation's base when the
-- preference asks for it and a SYN was seen; the second result tells which.
-- An RST carries no number (its seq is 0), nor does an unknown type.
local numbered = { [DREL_DAT] = true, [DREL_ACK] = true, [DREL_SYN] = true, [DREL_FIN] = true }

local function drel_shown_seq(r, seq)
    if drel.prefs.relative_sequence_numbers and r ~= nil and r.base ~= nil then
        return (seq - r.base) % SEQ_SPACE, true
    end
    return seq, false
end

-- ==== dissection ==========================================================

-- The summary line: what the receivers' trace would show, in the short form
-- of the Info column. A data segment's length and an acknowledgement's
-- window are what a reader looks for; the rest appears only when it says
-- something (a window on a SYN, a payload behind an ACK).
local function drel_summary(ptype, win, seq, plen)
    local name = type_names[ptype]
    local s
    if name == nil then
        return string.format("UNKNOWN(%u) seq=%u win=%u len=%u", ptype, seq, win, plen)
    end
    s = string.format("%s seq=%u", name:upper(), seq)
    if ptype == DREL_ACK or win ~= 0 then
        s = s .. string.format(" win=%u", win)
    end
    if ptype == DREL_DAT or plen ~= 0 then
        s = s .. string.format(" len=%u", plen)
    end
    return s
end

-- The analysis subtree and its expert notes; returns what the Info column
-- puts in front of the summary, as TCP's does.
local function drel_add_analysis(item, tvb, r)
    if r == nil or (r.acked_by == nil and r.retransmission_of == nil and r.missed == nil
                    and r.out_of_order_below == nil and r.exceeded_edge == nil
                    and r.dup_of == nil) then
        return ""
    end
    local tree = item:add(f_analysis, tvb(0, 0))
    tree:set_generated()
    local prefix = ""
    if r.acked_by ~= nil then
        tree:add(f_acked_by, r.acked_by):set_generated()
    end
    if r.retransmission_of ~= nil then
        tree:add_proto_expert_info(e_retransmission, string.format(
            "Retransmission of the segment first sent in frame %u", r.retransmission_of))
        prefix = prefix .. "[Retransmission] "
    end
    if r.missed ~= nil then
        tree:add_proto_expert_info(e_lost_segment, string.format(
            "Previous segment not captured: %u segment%s from %u missing", r.missed,
            r.missed == 1 and "" or "s", (drel_shown_seq(r, r.missed_from))))
        prefix = prefix .. "[Previous segment not captured] "
    end
    if r.out_of_order_below ~= nil then
        tree:add_proto_expert_info(e_out_of_order, string.format(
            "Out-of-order segment: below %u, the highest before it, and not captured before",
            (drel_shown_seq(r, r.out_of_order_below))))
        prefix = prefix .. "[Out-Of-Order] "
    end
    if r.exceeded_edge ~= nil then
        tree:add_proto_expert_info(e_window_exceeded, string.format(
            "Data segment beyond the receiver's window: above its right edge %u",
            (drel_shown_seq(r, r.exceeded_edge))))
        prefix = prefix .. "[Window exceeded] "
    end
    if r.dup_of ~= nil then
        tree:add_proto_expert_info(e_duplicate_ack, string.format(
            "Duplicate acknowledgement #%u of frame %u", r.dup_num, r.dup_of))
        tree:add(f_dup_num, r.dup_num):set_generated()
        tree:add(f_dup_frame, r.dup_of):set_generated()
        prefix = prefix .. string.format("[Dup ACK %u#%u] ", r.dup_of, r.dup_num)
    end
    return prefix
end

local function drel_dissect(tvb, pinfo, tree)
    local size = tvb:reported_length_remaining()
    pinfo.cols.protocol = "DREL"

    if size < DREL_HEADER then
        local item = tree:add(drel, tvb(), "drel, short datagram")
        item:add_proto_expert_info(e_short, string.format(
            "Datagram of %d bytes is shorter than the 12-byte header; receivers ignore it", size))
        pinfo.cols.info = string.format("Short datagram, %d bytes", size)
        return size
    end

    local ptype = tvb(0, 4):uint()
    local win = tvb(4, 4):uint()
    local seq = tvb(8, 4):uint()
    local plen = size - DREL_HEADER
    local r = drel_findings(pinfo, ptype, win, seq, size)
    local shown, relative = seq, false
    if numbered[ptype] then
        shown, relative = drel_shown_seq(r, seq)
    end
    local summary = drel_summary(ptype, win, shown, plen)

    local item = tree:add(drel, tvb(), "drel, " .. summary)
    local type_item
    if type_names[ptype] ~= nil then
        type_item = item:add(f_type, tvb(0, 4))
    else
        type_item = item:add(f_type, tvb(0, 4), ptype,
                             string.format("Type: unknown (%u)", ptype))
        type_item:add_proto_expert_info(e_unknown, string.format(
            "Unknown packet type %u; in an open connection a receiver takes it for a data segment", ptype))
    end
    item:add(f_win, tvb(4, 4))
    local seq_item = item:add(f_seq, tvb(8, 4), shown)
    if relative then
        seq_item:append_text(" (relative sequence number)")
    end
    item:add(f_seq_raw, tvb(8, 4))
    local len_item = item:add(f_len, plen)
    len_item:set_generated()
    if plen > 0 then
        item:add(f_data, tvb(DREL_HEADER, plen))
    end
    local prefix = drel_add_analysis(item, tvb, r)

    if size > DREL_MAX_PACKET then
        item:add_proto_expert_info(e_long, string.format(
            "Datagram of %d bytes is longer than the largest packet (%d bytes); receivers ignore it",
            size, DREL_MAX_PACKET))
        summary = summary .. string.format(" [too long: %d bytes]", size)
    end
    pinfo.cols.info = prefix .. summary
    return size
end

function drel.dissector(tvb, pinfo, tree)
    return drel_dissect(tvb, pinfo, tree)
end

-- A datagram of a legal size that starts with a known type. That is a weak
-- test (any UDP payload starting 00 00 00 01 passes), hence off by default.
local function drel_heuristic(tvb, pinfo, tree)
    if not drel.prefs.heuristic then
        return false
    end
    local size = tvb:reported_length_remaining()
    if size < DREL_HEADER or size > DREL_MAX_PACKET or tvb:captured_len() < 4 then
        return false
    end
    local ptype = tvb(0, 4):uint()
    if ptype < 1 or ptype > 5 then
        return false
    end
    drel_dissect(tvb, pinfo, tree)
    return true
end

-- ==== registration ========================================================

local udp_port = DissectorTable.get("udp.port")
local registered_ports = ""

-- The ports follow the preference: drop the old range, add the new one.
local function drel_register_ports()
    local wanted = drel.prefs.ports
    if wanted == registered_ports then
        return
    end
    if registered_ports ~= "" then
        udp_port:remove(registered_ports, drel)
    end
    if wanted ~= "" then
        udp_port:add(wanted, drel)
    end
    registered_ports = wanted
end

function drel.prefs_changed()
    drel_register_ports()
end

udp_port:add_for_decode_as(drel)
drel:register_heuristic("udp", drel_heuristic)
drel_register_ports()
