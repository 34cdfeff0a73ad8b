/*
 * The act base's out-of-line members: the database access for the task's keys, the ownership
 * checks on paths, and the query strings for content-server requests. Every getValue and setValue
 * passes m_task's id to ObrParamExtraction or ObrParamTransaction, so an act reads and writes only
 * its own task's keys. The two path checks clear m_pending on a negative answer, which makes the
 * act's failure final. Both query builders go through BuildQuery and differ only in where the tail
 * comes from and which answer they return.
 */
#include "pyrk/acts/obr_act.h"

#include "pyrk/acts/obr_cdn.h"
#include "pyrk/base/obr_buffer.h"
#include "pyrk/base/obr_file_ut.h"
#include "pyrk/base/obr_http.h"
#include "pyrk/base/obr_http_url.h"
#include "pyrk/base/obr_param.h"
#include "pyrk/base/obr_ut.h"
#include "pyrk/tasks/obr_task_content_id.h"

namespace obr {
namespace {

// "?" and the request's own pairs (the task's id, the address the URL's host resolves to), then
// "&" and the tail when there is one.
void BuildQuery(int taskId, const obrstring& url, const obrstring& tail, obrstring& out) {
  ObrCdnQuery query;
  // Eight zero-padded hex digits: task id 26 gives "0000001a".
  query.set("downloadId", ObrUT::formatString("%08x", unsigned(taskId)));
  ObrHttpUriElement element;
  obrstring address;
  // The address pair is added only when the URL parses, the lookup answers 0 and the address is
  // non-empty. Any other outcome just leaves the pair out and is not an error.
  if (ObrHttpUri::Parse(url.c_str(), element) == 0 &&
      ObrHttp::getIpAddress(element.hostName.c_str(), address) == 0 && !address.empty()) {
    query.set("serverIpAddr", address);
  }
  obrstring text = "?";
  text += query.join();
  if (!tail.empty()) {
    text += '&';
    text += tail;
  }
  // The text is built locally and assigned at the end, so out is replaced whether or not a tail or
  // address was found.
  out = text;
}

}  // namespace

int ObrAct::checkFolderOf(const obrstring& path) {
  const obrstring folder = ObrUT::getDirName(path.c_str());
  // An empty folder name is checked as the root folder.
  int rc = ObrFileUT::CheckOwnFolder(folder.empty() ? "/" : folder.c_str());
  if (rc < 0) m_pending = false;
  return rc;
}

int ObrAct::checkEntry(const obrstring& path) {
  int rc = ObrFileUT::CheckOwnEntry(path.c_str());
  if (rc < 0) m_pending = false;
  return rc;
}

int ObrAct::getCdnQuery(const obrstring& url, obrstring& out) const {
  obrstring stored;
  int rc = getValue(kObrParamCdnQuery, stored);
  // Only an answer of exactly 0 supplies the stored tail. With an absent key or a database error
  // the query is still built without a tail, and that answer is returned.
  BuildQuery(m_task.getTaskId(), url, rc == 0 ? stored : obrstring(), out);
  return rc;
}

int ObrAct::getCdnQueryGamePatch(const obrstring& url, obrstring& out) const {
  obrstring patch;
  int rc = ObrCdn::getCdnQueryGamePatch(patch);
  // The test here is rc >= 0, not == 0, so a positive answer still uses the patch text as the
  // tail.
  BuildQuery(m_task.getTaskId(), url, rc >= 0 ? patch : obrstring(), out);
  return rc;
}

int ObrAct::getValue(ObrParamKey key, ObrBuffer& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, obrstring& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, bool& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, bool& out, bool dflt) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out, dflt);
}
int ObrAct::getValue(ObrParamKey key, int& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, unsigned int& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, long long& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, unsigned long long& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, unsigned long long& out, unsigned long long dflt) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out, dflt);
}
int ObrAct::getValue(ObrParamKey key, obrvector<signed char>& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, obrvector<QuvTesvinToDo>& out) const {
  return ObrParamExtraction::get(m_task.getTaskId(), key, out);
}
int ObrAct::getValue(ObrParamKey key, ObrTaskContentId& out) const {
  obrstring text;
  // Any non-zero answer, kObrErrKeyAbsent included, is returned before Assign runs, and out is
  // left untouched.
  int rc = getValue(key, text);
  if (rc != 0) return rc;
  rc = out.Assign(text);
  // A positive answer from Assign is folded to 0.
  return rc < 0 ? rc : 0;
}

int ObrAct::setValue(ObrParamKey key, const ObrBuffer& value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, const obrstring& value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, bool value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, int value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, unsigned int value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, long long value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, unsigned long long value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, const obrvector<signed char>& value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, const obrvector<QuvTesvinToDo>& value) const {
  return ObrParamTransaction::set(m_task.getTaskId(), key, value);
}
int ObrAct::setValue(ObrParamKey key, const ObrTaskContentId& value) const {
  // The id is stored as its text form, which is the form the ObrTaskContentId overload of getValue
  // reads back and assigns.
  return ObrParamTransaction::set(m_task.getTaskId(), key, value.str());
}

}  // namespace obr
