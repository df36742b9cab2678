-- A smoke test of a TV app, in the describe/it style the lab runs.
-- `brovik test examples/smoke.lua` sends this file as it is; the lab picks a
-- device that meets the constraints (--platform, --make, --model, --year,
-- --deviceType), installs the build given with --build, and runs it.

describe("Launch", function()
  it("shows the home screen", function()
    app.launch()
    expect(screen.find("Home")).to.be_visible()
  end)
end)

describe("Navigation", function()
  it("moves focus along the top rail", function()
    remote.press("right", 3)
    expect(focus.current().row).to.equal("top rail")
  end)
  it("opens the settings page", function()
    remote.press("menu")
    expect(screen.find("Settings")).to.be_visible()
  end)
end)

describe("Playback", function()
  it("starts a video within two seconds", function()
    remote.press("ok")
    expect(player.state()).to.become("playing", { within = 2000 })
  end)
  it("resumes after pause", function()
    remote.press("play_pause")
    remote.press("play_pause")
    expect(player.state()).to.equal("playing")
  end)
end)
