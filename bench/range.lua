-- wrk script: every request asks for one random 64 KiB range of a file.
-- The argument after "--" is the file's size in bytes:
--   wrk -s bench/range.lua URL -- 1073741824
-- No response() here: defining one makes wrk copy every body into Lua.
-- wrk itself reports answers that are not 2xx or 3xx.

local piece = 65536
local size = 0
local headers = {}
local threads = 0

function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  size = tonumber(args[1]) or error("range.lua: give the file size after --")
  -- A different sequence in each thread, the same sequences in every run.
  math.randomseed(1000 + (seed or 0))
end

function request()
  local start = math.random(0, size - piece)
  headers["Range"] = "bytes=" .. start .. "-" .. (start + piece - 1)
  return wrk.format("GET", nil, headers)
end
