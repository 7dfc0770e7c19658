-- pandoc filter for the manual pages of docs/man (see TembroManPages.cmake).

-- A link to another page of docs/ is for the forge and a checkout; a man
-- page names the page, as its text does (tembro-capture(5)), and nothing else.
function Link(link)
  if link.target:match('^[^:]*%.md$') or link.target:match('^[^:]*%.md#') then
    return link.content
  end
end

-- Whether a cell holds only code: a line, a command, a counter's name.
local function onlyCode(cell)
  if #cell.contents ~= 1 or cell.contents[1].t ~= 'Plain' then
    return false
  end
  local code = false
  for _, inline in ipairs(cell.contents[1].content) do
    if inline.t == 'Code' then
      code = true
    elseif not (inline.t == 'Space' or (inline.t == 'Str' and inline.text == ',')) then
      return false
    end
  end
  return code
end

-- A table whose rows each start with code (a line the program prints, a
-- command, a counter) reads on a terminal as a list of them, each followed
-- by the rest of its row; a later column keeps its heading in front.
local function asList(tbl)
  local headings = {}
  for i, cell in ipairs(tbl.head.rows[1].cells) do
    headings[i] = pandoc.utils.stringify(cell.contents)
  end
  local items = {}
  for _, body in ipairs(tbl.bodies) do
    for _, row in ipairs(body.body) do
      if not onlyCode(row.cells[1]) then
        return nil
      end
      local blocks = {}
      for i = 2, #row.cells do
        local inlines = pandoc.utils.blocks_to_inlines(row.cells[i].contents)
        if #inlines > 0 then
          if i > 2 and headings[i] ~= '' then
            local heading = headings[i]:gsub('^%l', string.upper)
            table.insert(inlines, 1, pandoc.Space())
            table.insert(inlines, 1, pandoc.Emph({pandoc.Str(heading .. ':')}))
          end
          table.insert(blocks, pandoc.Para(inlines))
        end
      end
      table.insert(items, {row.cells[1].contents[1].content, {blocks}})
    end
  end
  return pandoc.DefinitionList(items)
end

-- tbl puts three ens between columns, and pandoc's widths fill the whole
-- line without them: narrowed so that a table fits in 80 columns.
local function narrowed(tbl)
  local count = #tbl.colspecs
  local total = 0
  local widths = {}
  for i, spec in ipairs(tbl.colspecs) do
    local width = spec[2]
    if type(width) ~= 'number' then
      width = 1 / count
    end
    widths[i] = width
    total = total + width
  end
  for i, spec in ipairs(tbl.colspecs) do
    tbl.colspecs[i] = {spec[1], widths[i] / total * 0.86}
  end
  return tbl
end

function Table(tbl)
  return asList(tbl) or narrowed(tbl)
end
