-- One wrk connection acts as one HLS viewer: it alternates between the media
-- playlist and the newest segment that the playlist lists, one request a
-- second, so each viewer fetches one 2 s segment every 2 s as a player does.
-- Usage: wrk ... -s viewer.lua URL -- /hls/PLAYLIST.m3u8
local playlist, newest
local segmentNext = false

function init(args)
  playlist = args[1]
end

function request()
  segmentNext = not segmentNext
  if segmentNext and newest then
    return wrk.format("GET", "/hls/" .. newest)
  end
  return wrk.format("GET", playlist)
end

function response(status, headers, body)
  if status == 200 and body and body:sub(1, 7) == "#EXTM3U" then
    for line in body:gmatch("[^\r\n]+") do
      if line:sub(1, 1) ~= "#" and line:find("%.m") then newest = line end
    end
  end
end

function delay()
  return 1000
end
