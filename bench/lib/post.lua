-- wrk script: the login page's form posted again and again, each post with
-- another user name, so that every post changes the session (and, with a
-- session store, gives its writer something to write).
-- Usage: wrk ... -s post.lua -H "Cookie: IW_MyApp=..." http://host:port/page/TLogin
local n = 0
local headers = nil

function init(args)
  headers = {}
  for name, value in pairs(wrk.headers) do
    headers[name] = value
  end
  headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function request()
  n = n + 1
  return wrk.format("POST", nil, headers, "edtID=bench" .. n .. "&edtPwd=x")
end
